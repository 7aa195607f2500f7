// The emulated logger's handling of whatever a host sends: a sequence of
// driver calls (bulk transfers on any pipe, pipe resets) with any wrapper
// and data bytes. The logger must answer every one without reading or
// writing outside the caller's buffer or its volume, as a strict controller
// would, and stay able to serve.
//
// Input: calls of three or more bytes each: a call byte (bits 0-1: pipe 0, 1
// or 2, or 3 for a reset of pipe (bits 2-3)), a 16-bit length, and on pipe 0
// that many bytes of data (what is left when fewer remain).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "volumes/fat32_volume.h"
#include "logger_controller.h"
#include "logger_device.h"

namespace {

std::shared_ptr<vkt::sim::Fat32Volume> TheVolume() {
    static auto volume = std::make_shared<vkt::sim::Fat32Volume>(
        vkt::sim::Fat32Options{}, std::vector<vkt::sim::RecordingPlan>{vkt::sim::RecordingPlan::Single(70000)});
    return volume;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vkt::sim::LoggerDevice device(TheVolume());
    device.SetFrameController(std::make_shared<vkt::sim::LoggerController>());
    device.SetTraceEnabled(false);
    std::vector<std::uint8_t> buffer;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t call = data[at];
        std::uint32_t length = static_cast<std::uint32_t>(data[at + 1] | data[at + 2] << 8);
        at += 3;
        std::uint32_t moved = 0;
        if ((call & 3) == 3) {
            device.Control(vkt::sim::kIoctlResetPipe, (call >> 2) & 3, nullptr, 0, &moved);
            continue;
        }
        const std::uint32_t pipe = call & 3;
        buffer.assign(length, 0);
        if (pipe == 0) {
            std::size_t take = size - at < length ? size - at : length;
            std::memcpy(buffer.data(), data + at, take);
            at += take;
        }
        device.Control(vkt::sim::kIoctlBulk, pipe, buffer.data(), length, &moved);
        if (moved > length) __builtin_trap();
    }
    return 0;
}
