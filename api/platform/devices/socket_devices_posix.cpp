// The emulator's device objects on POSIX: "\\.\Ezusb-N" is the Unix-domain
// socket Ezusb-N in the device directory, and every device control call
// travels through the memory file shared for the connection
// (common/device_link).
//
// Transfers: the link carries one call at a time, so a device object has
// at most one transfer submitted and not yet collected; a second submit
// meanwhile fails (kFailed), and DeviceControl waits for its turn. Submit
// puts the call on the link at once, so the caller can do other work before
// it collects. A transfer that times out or is cancelled is abandoned on the
// link: the device carries it out no more if it had not taken it up yet, and
// the next call goes on the link only once the device has acknowledged it
// (until then a submitted call waits in its record, and its collect waits
// for the acknowledgement within its own deadline and cancel). A late answer
// thus never reaches the next transfer, and the caller's buffer is written
// only by collect itself.
#include "platform/devices/device_backend.h"
#include "platform/diagnostic_log.h"
#include "device_link/device_link_protocol.h"
#include "device_link/device_link_posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vkt::platform::devices {

namespace {

struct PosixDevice {
    int fd = -1;
    std::uint32_t outPipeMask = 0;
    device_link::SharedRegion region;
    std::mutex lock;
    std::condition_variable idle;  // `busy` went false
    // A transfer is submitted and not yet collected (guarded by `lock`); its
    // collect then has the fields below to itself.
    bool busy = false;
    std::uint32_t calls = 0;  // sequence number of the last call on the link
    // An abandoned call whose acknowledgement has not been seen yet.
    bool abandoning = false;
    std::uint32_t unacknowledged = 0;
    bool broken = false;  // guarded by `lock`
    device_link::WaitPacing pacing;
    // Set by a cancel's waker while a collect waits.
    std::atomic<std::uint32_t> stop{0};
};

// A transfer's record: the call, and its number once it is on the link.
struct SocketTransfer {
    std::uint32_t code = 0;
    std::uint32_t inLength = 0;
    std::uint8_t record[device_link::kMaxControlRecord] = {};
    void* buffer = nullptr;
    std::uint32_t length = 0;
    bool sendsData = false;
    // On the link as call number `call`; false while it waits for an
    // abandoned call's acknowledgement.
    bool onLink = false;
    std::uint32_t call = 0;
};

// "\\.\Ezusb-0" names the socket "Ezusb-0" in the device directory. False
// for another form of name, a name that would leave the directory, or a
// directory that is not ours (someone else could serve a fake device).
bool DeviceSocketPath(const char* path, char* out, std::size_t size) {
    const char* name = DeviceObjectName(path);
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, "..") == 0) return false;
    char dir[200];
    if (!device_link::DeviceDirectory(dir, sizeof dir)) return false;
    std::string why;
    if (!device_link::CheckPrivateDirectory(dir, &why)) {
        if (!why.empty()) LogPrintf("Error  OpenDevice: device directory refused: %s\n", why.c_str());
        return false;
    }
    int n = std::snprintf(out, size, "%s/%s", dir, name);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// A device answers an open at once with its hello. One that has not
// answered within this bound (stopped, hung, or not a device at all) counts
// as a device object that cannot be opened, so the next one is tried.
constexpr std::uint64_t kOpenAnswerMilliseconds = 2000;

bool Readable(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, milliseconds);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// Waits for the hello within kOpenAnswerMilliseconds. The first second in
// real time, without touching the clock: a device that answers at all does
// so well within it, however busy the machine, and a test's manual clock
// must not move (or wait for the library's other threads) because an open
// took a while. The rest of the bound runs on the active clock, so that a
// test with a silent device passes it in a moment.
constexpr int kOpenAnswerRealMilliseconds = 1000;

bool WaitForHello(int fd) {
    if (Readable(fd, kOpenAnswerRealMilliseconds)) return true;
    Clock& clock = ActiveClock();
    const std::uint64_t start = clock.NowMilliseconds();
    while (clock.NowMilliseconds() - start < kOpenAnswerMilliseconds - kOpenAnswerRealMilliseconds) {
        clock.SleepMilliseconds(10);
        if (Readable(fd, 0)) return true;
    }
    return false;
}

// The pauses between two connects to a socket whose queue is full: a
// server that accepts at all takes the next connection within moments.
constexpr auto kFirstBusyPause = std::chrono::microseconds(100);
constexpr auto kLongestBusyPause = std::chrono::milliseconds(5);

// A connected socket to `address`, or -1 with *busy set when its queue of
// connections stayed full until `busyUntil`.
//
// Non-blocking, so that a server that no longer accepts does not hold the
// open beyond the bound. A full queue (EAGAIN) is a device that is there and
// busy (many programs opening it at once), not one that is missing: the
// connect is tried again until `busyUntil`, in real time as the device
// lock's wait that sets it (a test's manual clock must neither move nor wait
// for the test's threads because an open found the queue full). Nothing
// listening (ECONNREFUSED) or no socket (ENOENT) ends it at once.
int ConnectWithin(const sockaddr_un& address, std::chrono::steady_clock::time_point busyUntil, bool* busy) {
    *busy = false;
    auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstBusyPause);
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        const int error = errno;
        close(fd);
        if (error == EINTR) continue;
        if (error != EAGAIN) return -1;
        const auto now = std::chrono::steady_clock::now();
        if (now >= busyUntil) {
            *busy = true;
            return -1;
        }
        const auto sleep = std::min(pause, std::chrono::duration_cast<std::chrono::nanoseconds>(busyUntil - now));
        timespec step{static_cast<time_t>(sleep.count() / 1000000000), static_cast<long>(sleep.count() % 1000000000)};
        while (nanosleep(&step, &step) != 0 && errno == EINTR) {
        }
        pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestBusyPause));
    }
}

// Connects to the device's socket at `socketPath` and takes its hello and
// shared region. Null when it refuses, does not answer, or stays too busy to
// take the connection until `busyUntil` (*busy set then).
PosixDevice* ConnectSocket(const char* path, const char* socketPath, std::chrono::steady_clock::time_point busyUntil,
                           bool* busy) {
    *busy = false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath, std::strlen(socketPath) + 1);
    std::string why;
    if (!device_link::CheckDeviceSocket(address.sun_path, &why)) {
        if (!why.empty()) LogPrintf("Error  OpenDevice: %s refused: %s\n", path, why.c_str());
        return nullptr;
    }

    // A server that accepts and never answers does not hold the open either
    // (WaitForHello).
    const int fd = ConnectWithin(address, busyUntil, busy);
    if (fd < 0) return nullptr;
    device_link::Hello hello{};
    device_link::SharedRegion region;
    if (!WaitForHello(fd) || !device_link::AcceptSharedRegion(fd, &hello, &region, &why)) {
        if (!why.empty()) LogPrintf("Error  OpenDevice: %s refused: %s\n", path, why.c_str());
        close(fd);
        return nullptr;
    }
    auto* device = new (std::nothrow) PosixDevice;
    if (device == nullptr) {
        device_link::UnmapSharedRegion(&region);
        close(fd);
        return nullptr;
    }
    device->fd = fd;
    device->outPipeMask = hello.outPipeMask;
    device->region = region;
    return device;
}

void* SocketOpen(const char* path, OpenFailure* failure, std::string* where,
                 std::chrono::steady_clock::time_point busyUntil) {
    *failure = OpenFailure::kNotThere;
    char socketPath[sizeof(sockaddr_un::sun_path)];
    if (!DeviceSocketPath(path, socketPath, sizeof socketPath)) return nullptr;
    *where = socketPath;
    struct stat st {};
    if (lstat(socketPath, &st) != 0) return nullptr;
    bool busy = false;
    PosixDevice* device = ConnectSocket(path, socketPath, busyUntil, &busy);
    if (device == nullptr) *failure = busy ? OpenFailure::kBusy : OpenFailure::kFailed;
    return device;
}

// Writes the transfer's request (and outbound data) into the shared region
// and publishes it. Only while the device has acknowledged every earlier
// call, so that it uses the data area no more.
void PutOnLink(PosixDevice* device, SocketTransfer* transfer) {
    device_link::SharedControl& shared = *device->region.control;
    shared.request = device_link::Request{transfer->code, transfer->inLength, transfer->length,
                                          transfer->sendsData ? device_link::kRequestCarriesData : 0u};
    if (transfer->inLength > 0) std::memcpy(shared.record, transfer->record, transfer->inLength);
    if (transfer->sendsData) std::memcpy(device->region.data, transfer->buffer, transfer->length);
    transfer->call = ++device->calls;
    transfer->onLink = true;
    // An abandoned number from long ago (the numbers wrap around) must not
    // make the device drop this call; the one before it is served already.
    if (shared.abandoned.load() == transfer->call) shared.abandoned.store(transfer->call - 1);
    device_link::Publish(shared.requested, transfer->call, shared.deviceWaiting);
}

// Whether the device has acknowledged the abandoned call by now (never
// blocks); an answer out of step is told apart.
enum class Acknowledged { kYes, kNotYet, kOutOfStep };

Acknowledged AbandonedCallAcknowledged(PosixDevice* device) {
    if (!device->abandoning) return Acknowledged::kYes;
    const std::uint32_t replied = device->region.control->replied.load();
    if (replied == device->unacknowledged) {
        device->abandoning = false;
        return Acknowledged::kYes;
    }
    return replied == device->unacknowledged - 1 ? Acknowledged::kNotYet : Acknowledged::kOutOfStep;
}

// Checks the arguments of a call and fills a transfer record with them.
bool Describe(PosixDevice* device, std::uint32_t code, const void* in, std::uint32_t inLength, void* buffer,
              std::uint32_t length, SocketTransfer* transfer) {
    if (inLength > device_link::kMaxControlRecord || length > device_link::kMaxTransfer) return false;
    if ((inLength > 0 && in == nullptr) || (length > 0 && buffer == nullptr)) return false;
    std::uint32_t pipe = 0;
    if (inLength >= 4) std::memcpy(&pipe, in, 4);
    transfer->code = code;
    transfer->inLength = inLength;
    if (inLength > 0) std::memcpy(transfer->record, in, inLength);
    transfer->buffer = buffer;
    transfer->length = length;
    transfer->sendsData = length > 0 && pipe < 32 && (device->outPipeMask >> pipe & 1u) != 0;
    return true;
}

// Submit with the device's lock held and no transfer pending.
void* SubmitLocked(PosixDevice* device, std::uint32_t code, const void* in, std::uint32_t inLength, void* buffer,
                   std::uint32_t length, TransferResult* failed) {
    auto* transfer = new (std::nothrow) SocketTransfer;
    if (transfer == nullptr || !Describe(device, code, in, inLength, buffer, length, transfer)) {
        delete transfer;
        *failed = TransferResult{TransferStatus::kFailed, 0};
        return nullptr;
    }
    const Acknowledged acknowledged = AbandonedCallAcknowledged(device);
    if (acknowledged == Acknowledged::kOutOfStep) {
        device->broken = true;
        delete transfer;
        *failed = TransferResult{TransferStatus::kDeviceGone, 0};
        return nullptr;
    }
    device->busy = true;
    if (acknowledged == Acknowledged::kYes) PutOnLink(device, transfer);
    return transfer;
}

void* SocketSubmit(void* opaque, std::uint32_t code, const void* in, std::uint32_t inLength, void* buffer,
                   std::uint32_t length, TransferResult* failed) {
    auto* device = static_cast<PosixDevice*>(opaque);
    std::lock_guard<std::mutex> guard(device->lock);
    if (device->broken) {
        *failed = TransferResult{TransferStatus::kDeviceGone, 0};
        return nullptr;
    }
    if (device->busy) {  // the link carries one call at a time
        *failed = TransferResult{TransferStatus::kFailed, 0};
        return nullptr;
    }
    return SubmitLocked(device, code, in, inLength, buffer, length, failed);
}

TransferResult SocketCollect(void* opaque, void* record, std::chrono::steady_clock::time_point deadline,
                             TransferCancel* cancel) {
    auto* device = static_cast<PosixDevice*>(opaque);
    auto* transfer = static_cast<SocketTransfer*>(record);
    device_link::SharedControl& shared = *device->region.control;
    device->stop.store(0);
    const bool watched = cancel != nullptr && cancel->Watch([device] {
        device->stop.store(1);
        device_link::WakeWaiter(device->region.control->replied);
    });
    bool gone = false;
    TransferResult result{TransferStatus::kCancelled, 0};
    // Why a wait ended early, as the transfer's result.
    const auto gaveUp = [](device_link::WaitEnd end) {
        return TransferResult{end == device_link::WaitEnd::kStopped ? TransferStatus::kCancelled
                                                                    : TransferStatus::kTimedOut,
                              0};
    };
    if (cancel == nullptr || watched) {
        // A call still waiting for the acknowledgement of an abandoned one
        // goes on the link once it has come.
        device_link::WaitEnd end = device_link::WaitEnd::kChanged;
        if (!transfer->onLink) {
            end = device_link::WaitForReplyUntil(shared, device->unacknowledged, device->fd, nullptr, deadline,
                                                 &device->stop);
            if (end == device_link::WaitEnd::kChanged) {
                if (AbandonedCallAcknowledged(device) == Acknowledged::kYes) PutOnLink(device, transfer);
                else gone = true;
            } else if (end == device_link::WaitEnd::kPeerGone) {
                gone = true;
            } else {
                result = gaveUp(end);
            }
        }
        if (transfer->onLink) {
            end = device_link::WaitForReplyUntil(shared, transfer->call, device->fd, &device->pacing, deadline,
                                                 &device->stop);
            if (end == device_link::WaitEnd::kChanged) {
                const device_link::Reply reply = shared.reply;
                if (shared.replied.load() != transfer->call || reply.dataLength > transfer->length ||
                    reply.returned > transfer->length) {
                    gone = true;  // out of step
                } else if (reply.ok == 0) {
                    result = TransferResult{TransferStatus::kFailed, 0};
                } else {
                    if (!transfer->sendsData && reply.dataLength > 0)
                        std::memcpy(transfer->buffer, device->region.data, reply.dataLength);
                    result = TransferResult{TransferStatus::kDone, reply.returned};
                }
            } else if (end == device_link::WaitEnd::kPeerGone) {
                gone = true;
            } else {
                // Abandoned: the device no longer carries it out if it has
                // not taken it up, and the next call waits for its
                // acknowledgement.
                shared.abandoned.store(transfer->call);
                device->abandoning = true;
                device->unacknowledged = transfer->call;
                result = gaveUp(end);
            }
        }
    } else if (transfer->onLink) {
        // Cancelled before the wait: the call is abandoned at once.
        shared.abandoned.store(transfer->call);
        device->abandoning = true;
        device->unacknowledged = transfer->call;
    }
    if (watched) cancel->Unwatch();
    delete transfer;
    std::lock_guard<std::mutex> guard(device->lock);
    if (gone) {
        // The connection is out of step or gone (device unplugged): every
        // later call on this handle fails, as on a removed device.
        device->broken = true;
        result = TransferResult{TransferStatus::kDeviceGone, 0};
    }
    device->busy = false;
    device->idle.notify_all();
    return result;
}

// One call without a limit: it waits for its turn behind a transfer pending
// on another thread, then submits and collects.
ControlResult SocketControl(void* opaque, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                            std::uint32_t outLength, std::uint32_t* returned) {
    if (returned) *returned = 0;
    if (inLength > device_link::kMaxControlRecord || outLength > device_link::kMaxTransfer) return ControlResult::kFailed;
    if ((inLength > 0 && in == nullptr) || (outLength > 0 && out == nullptr)) return ControlResult::kFailed;
    auto* device = static_cast<PosixDevice*>(opaque);
    TransferResult failed;
    void* transfer = nullptr;
    {
        std::unique_lock<std::mutex> guard(device->lock);
        device->idle.wait(guard, [device] { return !device->busy || device->broken; });
        if (device->broken) return ControlResult::kDeviceGone;
        transfer = SubmitLocked(device, code, in, inLength, out, outLength, &failed);
    }
    return ControlResultOf(
        transfer != nullptr ? SocketCollect(device, transfer, device_link::kNoDeadline, nullptr) : failed, returned);
}

void SocketClose(void* opaque) {
    auto* device = static_cast<PosixDevice*>(opaque);
    device_link::UnmapSharedRegion(&device->region);
    close(device->fd);
    delete device;
}

// "Ezusb-0.lock" beside the socket, made by the first program that uses it,
// so that the lock is shared by exactly the processes that reach this device.
bool SocketLockName(const char* path, std::string* name, bool* lockFile) {
    char device[300];
    struct stat st {};
    if (!DeviceSocketPath(path, device, sizeof device) || lstat(device, &st) != 0) return false;
    *name = std::string(device) + ".lock";
    *lockFile = true;
    return true;
}

// The sockets "Ezusb-N" of the device directory, by N. Names of another
// form are not the emulator's device objects.
void SocketList(std::vector<std::string>* names) {
    char dir[200];
    if (!device_link::DeviceDirectory(dir, sizeof dir)) return;
    std::string why;
    if (!device_link::CheckPrivateDirectory(dir, &why)) return;
    DIR* folder = opendir(dir);
    if (folder == nullptr) return;
    std::vector<std::pair<unsigned, std::string>> found;
    while (const dirent* entry = readdir(folder)) {
        static constexpr char kStem[] = "Ezusb-";
        const char* digits = entry->d_name + sizeof kStem - 1;
        if (std::strncmp(entry->d_name, kStem, sizeof kStem - 1) != 0 || *digits == '\0' || std::strlen(digits) > 3 ||
            std::strspn(digits, "0123456789") != std::strlen(digits))
            continue;
        struct stat st {};
        const std::string path = std::string(dir) + "/" + entry->d_name;
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        found.emplace_back(static_cast<unsigned>(std::strtoul(digits, nullptr, 10)), entry->d_name);
    }
    closedir(folder);
    std::sort(found.begin(), found.end());
    for (auto& item : found) names->push_back(std::move(item.second));
}

void SocketDescribe(const char* path, std::string* report) {
    char dir[200];
    if (!device_link::DeviceDirectory(dir, sizeof dir)) {
        *report += "socket: no device directory (HOME, XDG_RUNTIME_DIR and EZUSB_DEVICE_DIR unusable)\n";
        return;
    }
    char socketPath[300];
    struct stat st {};
    if (lstat(dir, &st) != 0)
        *report += std::string("socket: no device directory ") + dir + "\n";
    else if (!DeviceSocketPath(path, socketPath, sizeof socketPath))
        *report += std::string("socket: the device directory ") + dir + " is not this user's own\n";
    else if (lstat(socketPath, &st) != 0)
        *report += std::string("socket: no ") + socketPath + "\n";
    else
        *report += std::string("socket: ") + socketPath + " does not answer\n";
}

}  // namespace

const Backend kSocketDevices = {"socket",       SocketOpen, SocketControl, SocketSubmit,
                                SocketCollect,  SocketClose, SocketLockName, nullptr,
                                nullptr,        SocketList,  SocketDescribe};

}  // namespace vkt::platform::devices
