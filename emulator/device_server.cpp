#include "device_server.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "device_link/device_link_protocol.h"
#include "device_link/device_link_posix.h"

namespace vkt::sim {

namespace wire = vkt::device_link;

namespace {

// The host closed its end of the connection.
bool PeerClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

DeviceServer::DeviceServer(std::shared_ptr<LoggerDevice> device, int slot, std::string directory)
    : device_(std::move(device)), slot_(slot), directory_(std::move(directory)) {}

// Detached threads may still be using the members, so they have to be gone before destruction goes
// on.
DeviceServer::~DeviceServer() { Stop(); }

bool DeviceServer::Start(std::string* error) {
    if (directory_.empty()) {
        char dir[200];
        if (!wire::DeviceDirectory(dir, sizeof dir)) {
            *error = "device directory name too long";
            return false;
        }
        directory_ = dir;
    }
    if (std::string why; !wire::PrepareDeviceDirectory(directory_.c_str(), &why)) {
        *error = "cannot use device directory " + directory_ + ": " + why +
                 " (it must be a directory of this user that nobody else can change)";
        return false;
    }
    path_ = directory_ + "/Ezusb-" + std::to_string(slot_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + path_;
        return false;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // A socket left behind by a server that died is replaced; a live one is not.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0) {
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) close(probe);
        if (live || !S_ISSOCK(st.st_mode)) {
            *error = path_ + (live ? " is already served by another device" : " exists and is not a socket");
            close(listenFd_);
            listenFd_ = -1;
            return false;
        }
        unlink(path_.c_str());
    }
    // The queue of connections not yet accepted as long as the system allows:
    // many programs (or threads) opening the device at once each find room.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, SOMAXCONN) != 0) {
        *error = "cannot listen on " + path_ + ": " + std::strerror(errno);
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    device_->SetUnplugCallback([this] { Withdraw(); });
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void DeviceServer::AcceptLoop() {
    while (!stopping_.load()) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that gave up early does not end the loop; the
            // failure caused by Stop shutting the socket down does.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard<std::mutex> guard(lock_);
        // Checked under the lock that Withdraw takes: a connection is either in the list when
        // Withdraw shuts them down or is turned away here.
        if (withdrawn_ || stopping_.load()) {
            close(fd);
            continue;
        }
        connections_.push_back(fd);
        std::thread([this, fd, number = ++accepted_] {
            Serve(fd, number);
            std::lock_guard<std::mutex> done(lock_);
            // Removed from the list before it is closed, so Withdraw cannot shut down a descriptor
            // number that has been reused. Notifying with the lock held keeps Stop from returning,
            // and the object from dying, during the call.
            std::erase(connections_, fd);
            close(fd);
            idle_.notify_all();
        }).detach();
    }
}

void DeviceServer::Serve(int fd, std::uint64_t connection) {
    // Only processes of this user are served, as the host serves itself only
    // from them.
    if (std::string why; !wire::PeerIsThisUser(fd, &why)) return;
    wire::Hello hello{wire::kHelloMagic, wire::kProtocolVersion, LoggerDevice::OutPipeMask()};
    wire::SharedRegion region;
    if (!wire::OfferSharedRegion(fd, hello, &region)) return;
    wire::SharedControl& shared = *region.control;
    std::uint32_t served = 0;
    while (!gone_.load() && wire::WaitForChange(shared.requested, served, shared.deviceWaiting, fd) &&
           !gone_.load()) {
        served = shared.requested.load();
        const wire::Request request = shared.request;
        wire::Reply reply{0, 0, 0};
        // A call the host has given up on already is not carried out; its
        // reply is only the acknowledgement that the data area is free.
        const bool abandoned = wire::CallAbandoned(shared, served);
        if (!abandoned && request.inLength >= 4 && request.inLength <= wire::kMaxControlRecord &&
            request.outLength <= wire::kMaxTransfer) {
            std::uint32_t pipe = 0;
            std::memcpy(&pipe, shared.record, 4);
            const bool carriesData = (request.flags & wire::kRequestCarriesData) != 0;
            std::uint32_t transferred = 0;
            // The device reads and writes the transfer data where the host put
            // or will take it.
            // While the logger hangs the request gets no reply; the wait ends
            // with the hang, or when the host gave up on it (abandoned it, a
            // new request, or the connection closed) or the device is
            // withdrawn.
            const std::optional<bool> answered = device_->ControlWaiting(
                request.code, pipe, request.outLength ? region.data : nullptr, request.outLength, &transferred,
                connection, [&] {
                    return gone_.load() || shared.requested.load() != served || wire::CallAbandoned(shared, served) ||
                           PeerClosed(fd);
                });
            if (answered) {
                reply = wire::Reply{*answered ? 1u : 0u, transferred, carriesData ? 0u : transferred};
            } else if (gone_.load() || PeerClosed(fd)) {
                continue;  // the loop ends
            }
            // A call the host gave up on while the logger hung is acknowledged
            // without an answer, so that its next call (a pipe reset) comes.
        }
        shared.reply = reply;
        if (device_->Paced()) shared.heldCall.store(served, std::memory_order_relaxed);
        wire::Publish(shared.replied, served, shared.hostWaiting);
    }
    wire::UnmapSharedRegion(&region);
}

int DeviceServer::ConnectionCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(connections_.size());
}

void DeviceServer::Withdraw() {
    std::lock_guard<std::mutex> guard(lock_);
    // The second call, usually from Stop after an unplug, must not unlink again: another server
    // could own the path by then.
    if (withdrawn_) return;
    withdrawn_ = true;
    gone_.store(true);
    if (!path_.empty()) unlink(path_.c_str());
    // Shut down but not closed: this wakes the serving threads, and each closes its own
    // descriptor.
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
}

void DeviceServer::Stop() {
    if (listenFd_ < 0) return;
    stopping_.store(true);
    Withdraw();
    shutdown(listenFd_, SHUT_RDWR);
    // Joined before the wait below, so no new connection can be added once the list is seen empty.
    if (acceptThread_.joinable()) acceptThread_.join();
    device_->SetUnplugCallback(nullptr);
    {
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return connections_.empty(); });
    }
    // Closed only after the accept thread has ended, so accept4 never sees a reused number; -1
    // turns a repeated Stop into a no-op.
    close(listenFd_);
    listenFd_ = -1;
}

}  // namespace vkt::sim
