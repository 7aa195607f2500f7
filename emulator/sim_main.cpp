// vkt-logger-sim: a software logger served as the device object Ezusb-N.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <pthread.h>

#include "device_server.h"
#include "logger_controller.h"
#include "logger_device.h"
#include "volume.h"

namespace {

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: vkt-logger-sim [--dir DIR] [--slot N] [--usb-address N]\n"
                 "\n"
                 "Serves a software data logger as the device object Ezusb-N, a Unix socket\n"
                 "in the device directory, until SIGINT or SIGTERM.\n"
                 "\n"
                 "  --dir DIR   device directory (default: $EZUSB_DEVICE_DIR, else\n"
                 "              $XDG_RUNTIME_DIR/ezusb, else /tmp/ezusb-<uid>)\n"
                 "  --slot N    device object number N of Ezusb-N (default 0)\n"
                 "  --usb-address N\n"
                 "              the USB address the logger's controller reports, 0 to 255,\n"
                 "              decimal or 0x-prefixed hexadecimal (default 0x12)\n"
                 "  --help      this text\n");
}

bool ParseNumber(const char* text, long low, long high, long* value, int base = 10) {
    char* end = nullptr;
    long v = std::strtol(text, &end, base);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    long slot = 0;
    long usbAddress = 0x12;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--slot" && i + 1 < argc) {
            if (!ParseNumber(argv[++i], 0, 255, &slot)) {
                std::fprintf(stderr, "vkt-logger-sim: --slot needs a number from 0 to 255\n");
                return 2;
            }
        } else if (arg == "--usb-address" && i + 1 < argc) {
            const char* text = argv[++i];
            int base = text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
            if (!ParseNumber(text, 0, 255, &usbAddress, base)) {
                std::fprintf(stderr, "vkt-logger-sim: --usb-address needs a number from 0 to 255\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "vkt-logger-sim: unknown argument '%s'\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }

    // Signals are taken by sigwait below; the server's threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto volume = std::make_shared<vkt::sim::ZeroVolume>(2u * 1024 * 1024);  // 1 GiB of zeroed sectors
    auto device = std::make_shared<vkt::sim::LoggerDevice>(volume);
    device->SetTraceEnabled(false);
    auto controller = std::make_shared<vkt::sim::LoggerController>();
    controller->SetUsbAddress(static_cast<std::uint8_t>(usbAddress));
    device->SetFrameController(controller);
    vkt::sim::DeviceServer server(device, static_cast<int>(slot), dir);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "vkt-logger-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("vkt-logger-sim: ready, serving Ezusb-%ld at %s\n", slot, server.SocketPath().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    server.Stop();
    std::printf("vkt-logger-sim: stopped\n");
    return 0;
}
