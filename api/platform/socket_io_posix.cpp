/*
 * Turns partial socket transfers into whole ones or a failure. Sending advances through the
 * caller's pieces as the kernel accepts them; receiving repeats single receives, each with a fresh
 * polling budget, until the length is met. No lock is taken, so callers must keep transfers on one
 * socket from interleaving.
 */
#include "socket_io_posix.h"

#include <cerrno>
#include <ctime>

#include <sys/socket.h>

namespace vkt::platform::wire {

namespace {

std::uint64_t MonotonicMicroseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// One receive: polls without blocking for a short while, then blocks.
ssize_t ReceiveOnce(int fd, std::uint8_t* data, std::size_t length) {
    std::uint64_t deadline = 0;
    for (unsigned spins = 0;; ++spins) {
        ssize_t n = recv(fd, data, length, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // The clock is read only on every 32nd pass; the first such empty poll sets the deadline,
        // so data already waiting costs no clock read.
        if (spins % 32 == 0) {
            std::uint64_t now = MonotonicMicroseconds();
            if (deadline == 0) deadline = now + kSpinMicroseconds;
            if (now >= deadline) break;
        }
    }
    for (;;) {
        ssize_t n = recv(fd, data, length, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

bool SendAll(int fd, iovec* pieces, int count) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        auto sent = static_cast<std::size_t>(n);
        // With pieces of 31 and 512 bytes and 100 sent, the first is dropped and the second
        // resumes at offset 69 with 443 left. Empty pieces are dropped too.
        while (count > 0 && sent >= pieces->iov_len) {
            sent -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<std::uint8_t*>(pieces->iov_base) + sent;
            pieces->iov_len -= sent;
        }
    }
    return true;
}

bool ReceiveAll(int fd, void* data, std::size_t length) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (length > 0) {
        ssize_t n = ReceiveOnce(fd, p, length);
        // Zero means the peer closed early; bytes already stored stay in the buffer.
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace vkt::platform::wire
