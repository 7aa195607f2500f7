// CPU time per Bulk-Only command through the USB path (libusb, usbfs calls
// answered by the emulated logger in a umockdev testbed) beside the same
// commands through the emulator's socket. Not a test: run by hand,
//
//   build/bench/usb_command_bench [COMMANDS]
//
// Each command is a READ(10) of one sector (wrapper, 512 bytes, status).
// Through umockdev every usbfs call is a round trip to umockdev's worker
// thread, which this process also runs: the USB figure is mostly umockdev's
// own cost, not the library's or libusb's.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "transport/device_channel.h"
#include "device_server.h"
#include "logger_device.h"
#include "umockdev_usb_device.h"
#include "volumes/volume.h"

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Measure(const char* kind, int commands) {
    vkt::DeviceChannel channel;
    if (!channel.Open()) {
        std::printf("%s: no logger\n", kind);
        return;
    }
    std::vector<std::uint8_t> sector(512);
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    int failed = 0;
    for (int i = 0; i < commands; ++i)
        if (!channel.ReadSectors(0, static_cast<std::uint32_t>(i % 1000), 1, sector.data())) ++failed;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = CpuSeconds() - cpu;
    std::printf("%-6s %d commands (%d failed): %.1f us CPU and %.1f us wall per command\n", kind, commands, failed,
                used / commands * 1e6, wall / commands * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    const int commands = argc > 1 ? std::atoi(argv[1]) : 2000;
    prctl(PR_SET_TIMERSLACK, 1);
    vkt::sim::UsbTestbed testbed;  // before any thread
    char dir[] = "/tmp/vkt-bench-XXXXXX";
    if (!testbed.Ok() || mkdtemp(dir) == nullptr) return 1;
    setenv("EZUSB_DEVICE_DIR", (std::string(dir) + "/dev").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir, 1);
    setenv("VKT_USB_DEVICES", "1d6b:0104", 1);

    auto device = std::make_shared<vkt::sim::LoggerDevice>(std::make_shared<vkt::sim::ZeroVolume>(131072));
    device->SetTraceEnabled(false);
    {
        vkt::sim::DeviceServer server(device, 0);
        std::string error;
        if (!server.Start(&error)) return 1;
        setenv("VKT_DEVICES", "socket", 1);
        Measure("socket", commands);
        server.Stop();
    }
    vkt::sim::UmockdevUsbDevice usb(testbed, device);
    if (!usb.Error().empty()) return 1;
    setenv("VKT_DEVICES", "usb", 1);
    Measure("usb", commands);
    std::printf("usbfs calls answered: %d\n", usb.Calls());
    return 0;
}
