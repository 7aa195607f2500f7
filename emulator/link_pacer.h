// Timing of the USB link between host and logger. Every driver call costs its
// latency plus its bytes at the payload rate; the pacer holds the call's reply
// back until the wire would have carried it.
//
// Deadlines are absolute on a monotonic clock: a call starts when the wire is
// free (the last call's deadline) or when the host asked, whichever is later,
// and ends its cost after that. A sleep that wakes late does not push the
// later calls back: the host's next request came late by as much, and that
// part of its wait is not taken for the host's own idle time. So the wire time
// over a download is the sum of the calls' costs, and no reply ever leaves
// before its deadline.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vkt::sim {

// Payload rate and per-call latency. All zero: as fast as the host can go.
struct LinkModel {
    double bytesPerSecond = 0;
    std::uint32_t latencyMicroseconds = 0;
    bool Enabled() const { return bytesPerSecond > 0 || latencyMicroseconds > 0; }
};

// USB 2.0 high-speed bulk transfers: about 40e6 payload bytes per second and
// one 125 us microframe per transfer.
inline constexpr LinkModel kUsb2HighSpeed{40e6, 125};

// The wire time of `calls` calls that moved `bytes` bytes, in nanoseconds.
double CostNanoseconds(const LinkModel& model, std::uint64_t calls, std::uint64_t bytes);

// "usb2", or "RATE:LATENCY_US" with a payload rate in bytes per second
// (greater than 0, for example 40e6) and a latency in whole microseconds.
std::optional<LinkModel> ParseLinkModel(const std::string& text);

// What the link carried.
struct LinkFigures {
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;
    double modelledSeconds = 0;  // wire time of all calls; 0 without a link model
};

// "link: 12345 calls, 268435456 bytes, modelled 6.812 s"
std::string FormatLinkFigures(const LinkFigures& figures);

// Monotonic time in nanoseconds and a sleep until such a time. Tests put a
// clock of their own in.
class PacingClock {
public:
    virtual ~PacingClock() = default;
    virtual std::int64_t NowNanoseconds() = 0;
    // Returns at `deadline` or later, or earlier when interrupted.
    virtual void SleepUntil(std::int64_t deadline) = 0;
};

// CLOCK_MONOTONIC with absolute sleeps.
PacingClock& MonotonicClock();

class LinkPacer {
public:
    explicit LinkPacer(PacingClock& clock = MonotonicClock()) : clock_(clock) {}

    void SetModel(LinkModel model);
    LinkModel Model() const;

    // Counts a call that moved `bytes` and returns the time its reply is due
    // (nullopt without a link model). Thread-safe.
    std::optional<std::int64_t> Book(std::uint32_t bytes);
    // Sleeps until `deadline` has passed, however often the sleep wakes early,
    // and notes how late it woke.
    void WaitUntil(std::int64_t deadline);

    LinkFigures Figures() const;

private:
    PacingClock& clock_;
    mutable std::mutex lock_;
    LinkModel model_;
    double wireFree_ = 0;        // when the last booked call ends, ns on the clock
    std::int64_t lateness_ = 0;  // how late the last sleep woke, ns
    std::uint64_t calls_ = 0, bytes_ = 0;
    std::uint64_t pacedCalls_ = 0, pacedBytes_ = 0;  // under a link model
    double pacedSeconds_ = 0;    // wire time of calls under earlier models
};

}  // namespace vkt::sim
