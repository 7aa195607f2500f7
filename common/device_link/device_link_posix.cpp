#include "device_link_posix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vkt::device_link {

namespace {

std::uint64_t MonotonicMicroseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// The futex word is shared between processes, so no FUTEX_PRIVATE_FLAG.
void FutexWaitFor(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds wait) {
    const auto ns = wait.count() > 0 ? wait.count() : 1;
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void FutexWakeAll(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The peer never sends anything after the hello, so any readiness of the
// socket means it was closed or shut down.
bool PeerGone(int socket) {
    pollfd p{socket, POLLIN | POLLRDHUP, 0};
    int n = poll(&p, 1, 0);
    return n != 0 && !(n < 0 && errno == EINTR);
}

// A hello message: the Hello itself and room for one passed descriptor.
struct HelloMessage {
    iovec piece;
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};

    explicit HelloMessage(Hello* hello) : piece{hello, sizeof *hello} {
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
    }
    HelloMessage(const HelloMessage&) = delete;
    HelloMessage& operator=(const HelloMessage&) = delete;
};

// The host maps a region that the device made: it must be a memory file of
// exactly the protocol's size that can no longer shrink (sealed), or a
// later truncation by the device would turn the host's next access into
// SIGBUS.
bool FitsTheProtocol(int memoryFile) {
    struct stat st {};
    if (fstat(memoryFile, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kSharedSize))
        return false;
    int seals = fcntl(memoryFile, F_GET_SEALS);
    return seals >= 0 && (seals & F_SEAL_SHRINK) != 0;
}

bool Map(int memoryFile, SharedRegion* region) {
    void* base = mmap(nullptr, kSharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFile, 0);
    if (base == MAP_FAILED) return false;
    region->control = static_cast<SharedControl*>(base);
    region->data = static_cast<std::uint8_t*>(base) + kSharedDataOffset;
    return true;
}

}  // namespace

bool OfferSharedRegion(int socket, const Hello& hello, SharedRegion* region) {
    int memoryFile = memfd_create("ezusb-link", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memoryFile < 0) return false;
    bool ok = ftruncate(memoryFile, static_cast<off_t>(kSharedSize)) == 0 &&
              fcntl(memoryFile, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0 &&
              Map(memoryFile, region);
    if (ok) {
        new (region->control) SharedControl{};
        HelloMessage hm(const_cast<Hello*>(&hello));
        msghdr& message = hm.message;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &memoryFile, sizeof(int));
        ssize_t n;
        do {
            n = sendmsg(socket, &message, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        ok = n == static_cast<ssize_t>(sizeof hello);
        if (!ok) UnmapSharedRegion(region);
    }
    close(memoryFile);  // the mapping keeps the memory
    return ok;
}

bool PeerIsThisUser(int socket, std::string* why) {
    ucred peer {};
    socklen_t length = sizeof peer;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
        *why = "its credentials cannot be read";
        return false;
    }
    const uid_t uid = getuid();
    if (peer.uid == uid) return true;
    *why = "it is served by uid " + std::to_string(peer.uid) + ", not by this user (uid " + std::to_string(uid) + ")";
    return false;
}

bool AcceptSharedRegion(int socket, Hello* hello, SharedRegion* region, std::string* why) {
    std::string reason;
    if (!PeerIsThisUser(socket, &reason)) {
        if (why != nullptr) *why = reason;
        return false;
    }
    if (why != nullptr) why->clear();
    HelloMessage hm(hello);
    msghdr& message = hm.message;
    ssize_t n;
    do {
        n = recvmsg(socket, &message, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    int memoryFile = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&memoryFile, CMSG_DATA(header), sizeof(int));
    bool ok = n == static_cast<ssize_t>(sizeof *hello) && (message.msg_flags & MSG_CTRUNC) == 0 && memoryFile >= 0 &&
              hello->magic == kHelloMagic && hello->version == kProtocolVersion && FitsTheProtocol(memoryFile) &&
              Map(memoryFile, region);
    if (memoryFile >= 0) close(memoryFile);
    return ok;
}

void UnmapSharedRegion(SharedRegion* region) {
    if (region->control != nullptr) munmap(region->control, kSharedSize);
    region->control = nullptr;
    region->data = nullptr;
}

void Publish(std::atomic<std::uint32_t>& word, std::uint32_t value, std::atomic<std::uint32_t>& otherWaiting) {
    word.store(value);  // sequentially consistent, paired with WaitForChange
    if (otherWaiting.load() != 0) FutexWakeAll(word);
}

bool WaitForChange(std::atomic<std::uint32_t>& word, std::uint32_t old, std::atomic<std::uint32_t>& waiting,
                   int socket, WaitPacing* pacing) {
    return WaitForChangeUntil(word, old, waiting, socket, pacing, kNoDeadline, nullptr) == WaitEnd::kChanged;
}

WaitEnd WaitForChangeUntil(std::atomic<std::uint32_t>& word, std::uint32_t old, std::atomic<std::uint32_t>& waiting,
                           int socket, WaitPacing* pacing, std::chrono::steady_clock::time_point deadline,
                           const std::atomic<std::uint32_t>* stop) {
    const std::uint64_t start = MonotonicMicroseconds();
    const auto stopped = [stop] { return stop != nullptr && stop->load() != 0; };
    // Spin a little, then go on polling but let other threads run (the peer
    // may be waiting for this very core), then sleep.
    if (pacing == nullptr || pacing->poll) {
        for (unsigned spins = 0; word.load(std::memory_order_acquire) == old; ++spins) {
            if (spins % 64 != 0) continue;
            std::uint64_t now = MonotonicMicroseconds();
            if (now - start >= kSpinMicroseconds || stopped()) break;
            if (now - start >= kBusySpinMicroseconds) sched_yield();
        }
    }
    if (pacing != nullptr && word.load() != old) {
        pacing->poll = true;
        return WaitEnd::kChanged;
    }
    constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(kLivenessCheckMilliseconds);
    while (word.load() == old) {
        if (stopped()) return WaitEnd::kStopped;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return WaitEnd::kDeadline;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        // Announce the sleep before looking once more, so that a publisher
        // either sees the flag or has already changed the word.
        waiting.store(1);
        if (word.load() == old && !stopped()) FutexWaitFor(word, old, std::min(left, kSlice));
        waiting.store(0);
        if (word.load() == old && PeerGone(socket)) return WaitEnd::kPeerGone;
    }
    if (pacing != nullptr) pacing->poll = MonotonicMicroseconds() - start < kQuickReplyMicroseconds;
    return WaitEnd::kChanged;
}

bool WaitForReply(SharedControl& shared, std::uint32_t call, int socket, WaitPacing* pacing) {
    return WaitForReplyUntil(shared, call, socket, pacing, kNoDeadline, nullptr) == WaitEnd::kChanged;
}

WaitEnd WaitForReplyUntil(SharedControl& shared, std::uint32_t call, int socket, WaitPacing* pacing,
                          std::chrono::steady_clock::time_point deadline, const std::atomic<std::uint32_t>* stop) {
    const WaitEnd end = WaitForChangeUntil(shared.replied, call - 1, shared.hostWaiting, socket, pacing, deadline, stop);
    if (end == WaitEnd::kChanged && pacing != nullptr && shared.heldCall.load(std::memory_order_relaxed) == call)
        pacing->poll = false;
    return end;
}

void WakeWaiter(std::atomic<std::uint32_t>& word) { FutexWakeAll(word); }

}  // namespace vkt::device_link
