/*
 * Models a link with a latency per call and a byte rate, and holds callers back for as long as it
 * would take. Book adds a call's cost to the time at which the wire becomes free and returns that
 * as a deadline; WaitUntil sleeps until then and stores how late it woke, which the next Book
 * deducts. Late wake-ups therefore do not add up. Calls and bytes are counted even when pacing is
 * off.
 */
#include "link_pacer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vkt::sim {

namespace {

// Both methods use the same clock, which setting the system time does not move, so deadlines stay
// comparable with readings.
class Monotonic final : public PacingClock {
public:
    std::int64_t NowNanoseconds() override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }
    void SleepUntil(std::int64_t deadline) override {
        timespec when{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
        // An absolute deadline keeps an interrupted sleep from growing longer when repeated; a
        // signal may end it early, which WaitUntil's loop handles.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr);
    }
};

}  // namespace

double CostNanoseconds(const LinkModel& model, std::uint64_t calls, std::uint64_t bytes) {
    // Microseconds become nanoseconds: 2 calls at 100 us cost 200,000 ns, and 1,000 bytes at
    // 1,000,000 bytes per second add 1,000,000 ns. A rate of 0 adds nothing for the bytes.
    double ns = static_cast<double>(calls) * model.latencyMicroseconds * 1e3;
    if (model.bytesPerSecond > 0) ns += static_cast<double>(bytes) * 1e9 / model.bytesPerSecond;
    return ns;
}

std::optional<LinkModel> ParseLinkModel(const std::string& text) {
    if (text == "usb2") return kUsb2HighSpeed;
    const std::size_t colon = text.find(':');
    // Both sides of the colon are required, as in "40000000:125" for bytes per second and
    // microseconds.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    const std::string rate = text.substr(0, colon), latency = text.substr(colon + 1);
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old value would look like a
    // failure.
    errno = 0;
    const double bytesPerSecond = std::strtod(rate.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(bytesPerSecond) || !(bytesPerSecond > 0)) return std::nullopt;
    // Digits only, because strtoul would also take a sign or leading blanks; seven of them give at
    // most 9,999,999, which fits 32 bits.
    if (latency.find_first_not_of("0123456789") != std::string::npos || latency.size() > 7) return std::nullopt;
    return LinkModel{bytesPerSecond, static_cast<std::uint32_t>(std::strtoul(latency.c_str(), nullptr, 10))};
}

std::string FormatLinkFigures(const LinkFigures& figures) {
    char line[120];
    std::snprintf(line, sizeof line, "link: %llu calls, %llu bytes, modelled %.3f s",
                  static_cast<unsigned long long>(figures.calls), static_cast<unsigned long long>(figures.bytes),
                  figures.modelledSeconds);
    return line;
}

PacingClock& MonotonicClock() {
    static Monotonic clock;
    return clock;
}

void LinkPacer::SetModel(LinkModel model) {
    std::lock_guard<std::mutex> guard(lock_);
    // The wire time so far stays booked under the model it ran with.
    pacedSeconds_ += CostNanoseconds(model_, pacedCalls_, pacedBytes_) / 1e9;
    // Reset because their time is now in pacedSeconds_; Figures would otherwise count it twice.
    pacedCalls_ = pacedBytes_ = 0;
    model_ = model;
}

LinkModel LinkPacer::Model() const {
    std::lock_guard<std::mutex> guard(lock_);
    return model_;
}

std::optional<std::int64_t> LinkPacer::Book(std::uint32_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    ++calls_;
    bytes_ += bytes;
    if (!model_.Enabled()) return std::nullopt;
    ++pacedCalls_;
    pacedBytes_ += bytes;
    // The host asked when it did, less the part of its wait that was our late
    // wake-up; the wire may still be busy with an earlier call.
    const double asked = static_cast<double>(clock_.NowNanoseconds() - lateness_);
    // The allowance is for one call only.
    lateness_ = 0;
    // Deadlines are handed out rounded up to whole nanoseconds; less than
    // that is the rounding, not a host that kept the wire idle.
    if (asked - wireFree_ >= 1.0) wireFree_ = asked;
    wireFree_ += CostNanoseconds(model_, 1, bytes);
    return static_cast<std::int64_t>(std::ceil(wireFree_));
}

void LinkPacer::WaitUntil(std::int64_t deadline) {
    std::int64_t now = clock_.NowNanoseconds();
    while (now < deadline) {
        clock_.SleepUntil(deadline);
        now = clock_.NowNanoseconds();
    }
    // The lock is taken only after sleeping, so others can book meanwhile. A deadline already past
    // on entry counts as lateness too.
    std::lock_guard<std::mutex> guard(lock_);
    lateness_ = now - deadline;
}

LinkFigures LinkPacer::Figures() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Time booked under earlier models plus the cost of the calls made under the present one.
    return {calls_, bytes_, pacedSeconds_ + CostNanoseconds(model_, pacedCalls_, pacedBytes_) / 1e9};
}

}  // namespace vkt::sim
