// The device lock's cost when nobody else wants the device: a take and a
// let-go of the cross-process lock, against the flock pair on a lock file
// that it replaces, each timed over a million rounds.
//
//   lock_bench
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 1000000;

template <typename F>
double NanosecondsPerRound(F round) {
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) round();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/vkt-lock-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    setenv("EZUSB_DEVICE_DIR", (dir + "/dev").c_str(), 1);
    mkdir((dir + "/dev").c_str(), 0700);
    // The lock belongs to a device object that is there: a socket in its
    // place, which nobody serves.
    const std::string socketPath = dir + "/dev/Ezusb-0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const int placeholder = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (placeholder < 0 || bind(placeholder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "lock_bench: cannot make %s\n", socketPath.c_str());
        return 1;
    }
    vkt::platform::SharedLock* lock = vkt::platform::OpenDeviceLock("\\\\.\\Ezusb-0");
    if (lock == nullptr) {
        std::fprintf(stderr, "lock_bench: no device lock for %s\n", socketPath.c_str());
        close(placeholder);
        std::remove(socketPath.c_str());
        rmdir((dir + "/dev").c_str());
        rmdir(dir.c_str());
        return 1;
    }
    const double ours = NanosecondsPerRound([&] {
        vkt::platform::LockShared(lock, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        vkt::platform::UnlockShared(lock);
    });
    const std::string flockPath = dir + "/flock.lock";
    const int fd = open(flockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const double flocks = NanosecondsPerRound([&] {
        flock(fd, LOCK_EX);
        flock(fd, LOCK_UN);
    });
    close(fd);
    vkt::platform::CloseSharedLock(lock);
    std::remove(flockPath.c_str());
    std::remove((dir + "/dev/Ezusb-0.lock").c_str());
    close(placeholder);
    std::remove(socketPath.c_str());
    rmdir((dir + "/dev").c_str());
    rmdir(dir.c_str());
    std::printf("device lock, nobody else wanting it: %.0f ns a take and let-go (two flock calls: %.0f ns)\n", ours,
                flocks);
    return 0;
}
