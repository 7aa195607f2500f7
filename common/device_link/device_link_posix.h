// The shared-memory link between the host side of a device object (the
// platform layer) and the device side (the logger emulator); the protocol is
// described in device_link_protocol.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "device_link_protocol.h"

namespace vkt::device_link {

// How long a wait polls before it sleeps on the futex, in microseconds: a
// reply usually arrives within microseconds, and sleeping costs a scheduler
// wake-up per transfer.
inline constexpr unsigned kSpinMicroseconds = 200;
// Of that, how long it keeps the core without yielding it.
inline constexpr unsigned kBusySpinMicroseconds = 20;
// How often a sleeping side checks that the other end is still connected.
inline constexpr int kLivenessCheckMilliseconds = 20;

// A mapped shared region.
struct SharedRegion {
    SharedControl* control = nullptr;
    std::uint8_t* data = nullptr;
};

// Device side: creates the region for a new connection, maps it and sends the
// hello with it. False when any step fails (nothing is left mapped).
bool OfferSharedRegion(int socket, const Hello& hello, SharedRegion* region);
// Host side: checks that the device is served by a process of this user
// (before anything is read from it or sent to it), then receives the hello
// and maps the region it carries. False when either fails; a device of
// another user is named in *why (when given), a failed hello leaves it empty.
bool AcceptSharedRegion(int socket, Hello* hello, SharedRegion* region, std::string* why = nullptr);
// Whether the process at the other end of the connected Unix socket `socket`
// runs as this user (its credentials when it connected or listened). False
// with the reason in *why.
bool PeerIsThisUser(int socket, std::string* why);
void UnmapSharedRegion(SharedRegion* region);

// Publishes `value` in `word` and wakes the other side if it sleeps on it.
void Publish(std::atomic<std::uint32_t>& word, std::uint32_t value, std::atomic<std::uint32_t>& otherWaiting);

// Replies that arrive within this time are worth polling for; slower ones
// (a paced USB link, a busy device) are waited for asleep at once.
inline constexpr unsigned kQuickReplyMicroseconds = 100;

// How one side of a connection waits, learnt from its last waits: it polls
// before it sleeps only while the other side has been answering quickly.
struct WaitPacing {
    bool poll = true;
};

// Waits until `word` is no longer `old`; `waiting` is this side's flag. False
// when the peer on `socket` has gone away meanwhile. With `pacing`, the wait
// polls only while recent waits were short, and records this one.
bool WaitForChange(std::atomic<std::uint32_t>& word, std::uint32_t old, std::atomic<std::uint32_t>& waiting,
                   int socket, WaitPacing* pacing = nullptr);

// Host side: waits for the reply to call number `call` of `shared` (as
// WaitForChange on `replied`). A reply that the device held back for its
// link's pacing counts as a slow one: the next wait sleeps at once.
bool WaitForReply(SharedControl& shared, std::uint32_t call, int socket, WaitPacing* pacing);

// How a bounded wait ended.
enum class WaitEnd {
    kChanged,   // the word changed
    kPeerGone,  // the peer on the socket went away first
    kDeadline,  // the deadline passed first
    kStopped,   // `stop` was set first
};

// A wait that never ends by its deadline.
inline constexpr std::chrono::steady_clock::time_point kNoDeadline = std::chrono::steady_clock::time_point::max();

// WaitForChange that also ends when `deadline` (steady_clock, real time)
// passes or when `stop` (when given) is no longer 0. Whoever sets `stop`
// calls WakeWaiter(word) afterwards: the sleep then ends at once (a wake
// that comes between the waiter's last look at `stop` and its sleep is
// noticed at the end of that sleep's slice, kLivenessCheckMilliseconds at
// most). A word that has changed wins over the deadline and `stop`.
WaitEnd WaitForChangeUntil(std::atomic<std::uint32_t>& word, std::uint32_t old, std::atomic<std::uint32_t>& waiting,
                           int socket, WaitPacing* pacing, std::chrono::steady_clock::time_point deadline,
                           const std::atomic<std::uint32_t>* stop);
// WaitForReply with the deadline and the stop of WaitForChangeUntil.
WaitEnd WaitForReplyUntil(SharedControl& shared, std::uint32_t call, int socket, WaitPacing* pacing,
                          std::chrono::steady_clock::time_point deadline, const std::atomic<std::uint32_t>* stop);
// Wakes every thread of this process or another that sleeps on `word`.
void WakeWaiter(std::atomic<std::uint32_t>& word);

// Device side: whether the host has given up on call `call` (see
// SharedControl::abandoned). Such a call is not carried out, or no longer
// waited on by a device that holds it back; either way its number is still
// published in `replied`, as the acknowledgement without which the host
// sends nothing more.
inline bool CallAbandoned(const SharedControl& shared, std::uint32_t call) { return shared.abandoned.load() == call; }

}  // namespace vkt::device_link
