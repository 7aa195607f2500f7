// Stream-socket I/O shared by the POSIX device objects of the platform layer
// and the logger emulator that serves them.
//
// A device call is a strict request/reply exchange, so the reply is usually
// there within microseconds of the request. Waiting for it first polls the
// socket for a short while before blocking: a blocking receive costs a
// scheduler wake-up per transfer, several per sector read.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

namespace vkt::platform::wire {

// How long a receive polls before it blocks, in microseconds.
inline constexpr unsigned kSpinMicroseconds = 200;

// Sends every byte of the pieces (MSG_NOSIGNAL: a closed peer fails the call
// instead of raising SIGPIPE). Modifies the iovec array.
bool SendAll(int fd, iovec* pieces, int count);

// Receives exactly `length` bytes. False on end of stream or error.
bool ReceiveAll(int fd, void* data, std::size_t length);

}  // namespace vkt::platform::wire
