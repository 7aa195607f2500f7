// The floor under the linked download figures: the device link and the
// emulator's link pacing alone, with a host that does nothing between its
// calls and a device that does nothing but hold each reply back until the
// USB 2.0 model's wire would have carried it. Whatever this loses against
// the wire ceiling, and whatever CPU its host needs a transfer, is the cost
// of the machine's wake-ups (a futex wait and wake across two processes per
// transfer), which no download through the emulator can go below.
//
//   link_floor [CHUNKS]
//
// CHUNKS (default 5000) is the count of 110-sector reads; each is the six
// transfers of a download step, of the sizes the library moves: READ
// CAPACITY (wrapper, 8 bytes, status) and READ(10) (wrapper, 56,320 bytes,
// status).
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "device_link/device_link_posix.h"
#include "device_link/device_link_protocol.h"
#include "link_pacer.h"

namespace {

namespace wire = vkt::device_link;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kStep[6] = {31, 8, 13, 31, 56320, 13};

// The emulator's serving loop without a logger behind it.
void Device(int socket) {
    wire::Hello hello{wire::kHelloMagic, wire::kProtocolVersion, 0};
    wire::SharedRegion region;
    if (!wire::OfferSharedRegion(socket, hello, &region)) _exit(1);
    wire::SharedControl& shared = *region.control;
    vkt::sim::LinkPacer pacer;
    pacer.SetModel(vkt::sim::kUsb2HighSpeed);
    std::uint32_t served = 0;
    while (wire::WaitForChange(shared.requested, served, shared.deviceWaiting, socket)) {
        served = shared.requested.load();
        const std::uint32_t bytes = shared.request.outLength;
        if (auto due = pacer.Book(bytes)) pacer.WaitUntil(*due);
        shared.reply = wire::Reply{1, bytes, 0};
        shared.heldCall.store(served, std::memory_order_relaxed);
        wire::Publish(shared.replied, served, shared.hostWaiting);
    }
    _exit(0);
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const long chunks = argc > 1 ? std::atol(argv[1]) : 5000;
    if (chunks <= 0) {
        std::fprintf(stderr, "usage: link_floor [CHUNKS]\n");
        return 2;
    }
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return 1;
    const pid_t device = fork();
    if (device < 0) return 1;
    if (device == 0) {
        close(sockets[0]);
        Device(sockets[1]);
    }
    close(sockets[1]);
    wire::Hello hello{};
    wire::SharedRegion region;
    if (!wire::AcceptSharedRegion(sockets[0], &hello, &region)) {
        std::fprintf(stderr, "link_floor: the device did not answer\n");
        return 1;
    }
    wire::SharedControl& shared = *region.control;
    wire::WaitPacing pacing;
    std::uint32_t call = 0;
    double wireNanoseconds = 0;
    bool ok = true;
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    for (long chunk = 0; chunk < chunks && ok; ++chunk) {
        for (std::uint32_t bytes : kStep) {
            shared.request = wire::Request{0x22204E, 4, bytes, 0};
            wire::Publish(shared.requested, ++call, shared.deviceWaiting);
            ok = ok && wire::WaitForReply(shared, call, sockets[0], &pacing);
            wireNanoseconds += vkt::sim::CostNanoseconds(vkt::sim::kUsb2HighSpeed, 1, bytes);
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpu0;
    wire::UnmapSharedRegion(&region);
    close(sockets[0]);
    waitpid(device, nullptr, 0);
    if (!ok) {
        std::fprintf(stderr, "link_floor: the device went away\n");
        return 1;
    }
    std::printf("link alone (USB 2.0 model, %u calls; a host and a device that do nothing else)\n", call);
    std::printf("wall           %.3f s for a wire ceiling of %.3f s: %.1f %% of the ceiling, %.1f us lost a call\n",
                wall, wireNanoseconds / 1e9, 100.0 * wireNanoseconds / 1e9 / wall,
                (wall - wireNanoseconds / 1e9) * 1e6 / call);
    std::printf("host CPU       %.3f s, %.1f %% of the wall time, %.1f us a transfer\n", cpu, 100.0 * cpu / wall,
                cpu * 1e6 / call);
    return 0;
}
