// How a device object is reached on POSIX systems: the process that plays the
// driver and the device (the logger emulator) listens on a Unix-domain stream
// socket named after the device object ("Ezusb-0", ...) in the device
// directory; opening the device object connects to it, and every device
// control call is one request and one reply on that connection.
//
// All fields are 32-bit little-endian.
//
//   hello   (device -> host, once after accept):
//           magic kHelloMagic, version kProtocolVersion, outPipeMask
//           (bit p set: pipe p carries data from host to device; a bulk call
//           on such a pipe sends the caller's buffer, any other returns data)
//   request (host -> device): code, inLength, outLength, flags
//           then inLength bytes of control record,
//           then outLength bytes of data when flags has kRequestCarriesData
//   reply   (device -> host): ok (0/1), returned, dataLength
//           then dataLength bytes (at most outLength) for an inbound transfer
#pragma once

#include <cstdint>

namespace vkt::platform::wire {

inline constexpr std::uint32_t kHelloMagic = 0x4B535A45;  // "EZSK"
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kRequestCarriesData = 1;
inline constexpr std::uint32_t kMaxControlRecord = 64;
inline constexpr std::uint32_t kMaxTransfer = 64u << 20;

struct Hello {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t outPipeMask;
};

struct Request {
    std::uint32_t code;
    std::uint32_t inLength;
    std::uint32_t outLength;
    std::uint32_t flags;
};

struct Reply {
    std::uint32_t ok;
    std::uint32_t returned;
    std::uint32_t dataLength;
};

static_assert(sizeof(Hello) == 12 && sizeof(Request) == 16 && sizeof(Reply) == 12);

// Directory of the device objects: $EZUSB_DEVICE_DIR, else
// $XDG_RUNTIME_DIR/ezusb, else /tmp/ezusb-<uid>. Written into `out`
// (size `size`); false when it does not fit.
bool DeviceDirectory(char* out, unsigned size);

// Creates `dir` with mode 0700 if missing and checks that it is a real
// directory owned by this user (not a symlink, not someone else's). False
// otherwise.
bool PrepareDeviceDirectory(const char* dir);

}  // namespace vkt::platform::wire
