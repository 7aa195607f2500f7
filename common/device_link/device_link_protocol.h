// How a device object is reached on POSIX systems.
//
// The process that plays the driver and the device (the logger emulator)
// listens on a Unix-domain stream socket named after the device object
// ("Ezusb-0", ...) in the device directory. Opening the device object
// connects to it; the device answers with a hello message that carries, as
// SCM_RIGHTS, a memory file shared by host and device for this connection.
// From then on the socket carries nothing: each device control call is one
// request and one reply through the shared region, handed over with sequence
// numbers (polled briefly, then waited for with futexes), and the transfer
// data is written where the other side reads it. A host that gives up
// waiting for a reply (its deadline passed, or it was cancelled) abandons
// the call (SharedControl::abandoned) and puts no further call on the link
// until the device has acknowledged it. Either side closing its
// socket ends the connection; a waiting side notices it within
// kLivenessCheckMilliseconds.
//
//   hello   (device -> host, once after accept, with the memory file):
//           magic kHelloMagic, version kProtocolVersion, outPipeMask
//           (bit p set: pipe p carries data from host to device; a bulk call
//           on such a pipe sends the caller's buffer, any other returns data)
//   shared region: SharedControl at offset 0, transfer data at
//           kSharedDataOffset (kMaxTransfer bytes); a memory file of exactly
//           kSharedSize bytes, sealed against shrinking, or the host refuses it
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vkt::device_link {

inline constexpr std::uint32_t kHelloMagic = 0x4B535A45;  // "EZSK"
inline constexpr std::uint32_t kProtocolVersion = 4;
inline constexpr std::uint32_t kRequestCarriesData = 1;
inline constexpr std::uint32_t kMaxControlRecord = 64;
inline constexpr std::uint32_t kMaxTransfer = 64u << 20;
inline constexpr std::size_t kSharedDataOffset = 4096;
inline constexpr std::size_t kSharedSize = kSharedDataOffset + kMaxTransfer;

struct Hello {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t outPipeMask;
};

struct Request {
    std::uint32_t code;
    std::uint32_t inLength;   // bytes of the control record
    std::uint32_t outLength;  // bytes of the transfer buffer
    std::uint32_t flags;      // kRequestCarriesData: the data area holds outbound data
};

struct Reply {
    std::uint32_t ok;          // 0 or 1
    std::uint32_t returned;    // bytes moved
    std::uint32_t dataLength;  // bytes of inbound data in the data area
};

// The start of the shared region. The host fills `request` and `record` (and
// the data area) and then publishes the call by storing its sequence number
// in `requested`; the device fills `reply` (and the data area) and publishes
// it by storing the same number in `replied`. The waiting flags tell the
// other side that a futex wake-up is needed. A device that holds a reply back
// until a modelled wire would have carried it stores the call's number in
// `heldCall` before it publishes the reply: the host then knows that polling
// for the next reply would be wasted (a device that never sets it leaves it 0).
//
// A host that stops waiting for call N stores N in `abandoned`. The device
// answers every call it takes, abandoned or not, by publishing its number in
// `replied`; for an abandoned call that number is only the acknowledgement
// that the device has let go of the data area, and the host takes nothing
// from the reply. A call the device finds abandoned when it takes it up is
// not carried out at all. The host writes the next request (and the data
// area) only after `replied` has reached the abandoned call, so no byte of a
// late answer can reach a later call.
struct SharedControl {
    std::atomic<std::uint32_t> requested;
    std::atomic<std::uint32_t> replied;
    std::atomic<std::uint32_t> deviceWaiting;
    std::atomic<std::uint32_t> hostWaiting;
    Request request;
    Reply reply;
    std::uint8_t record[kMaxControlRecord];
    std::atomic<std::uint32_t> heldCall;
    std::atomic<std::uint32_t> abandoned;
};

static_assert(sizeof(Hello) == 12 && sizeof(Request) == 16 && sizeof(Reply) == 12);
static_assert(sizeof(SharedControl) <= kSharedDataOffset);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared between processes");

// Directory of the device objects: $EZUSB_DEVICE_DIR, else
// $XDG_RUNTIME_DIR/ezusb, else /tmp/ezusb-<uid>. Written into `out`
// (size `size`); false when it does not fit.
bool DeviceDirectory(char* out, unsigned size);

// Whether `dir` is a directory that only this user can change, as ssh asks
// of its files: a real directory (no symbolic link) owned by this user and
// writable by nobody else, below folders that belong to this user or root
// and that nobody else may change (no group- or world-writable folder unless
// it is sticky, as /tmp). Someone else's directory could serve a fake logger
// or withhold ours. False, with `why` empty when `dir` is missing and naming
// the folder and the reason otherwise.
bool CheckPrivateDirectory(const char* dir, std::string* why);

// Creates `dir` with mode 0700 if missing, then CheckPrivateDirectory. False
// with the reason in *why (when given).
bool PrepareDeviceDirectory(const char* dir, std::string* why = nullptr);

// Whether the device object's socket `path` is a socket of this user. False,
// with `why` empty when there is none and with the reason when it is
// something else or another user's.
bool CheckDeviceSocket(const char* path, std::string* why);

}  // namespace vkt::device_link
