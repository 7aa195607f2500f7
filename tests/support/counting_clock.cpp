/*
 * Passes real time through from the steady clock and polls the thread count kept by the header's
 * hooks, so that a test can wait for the library's threads to end.
 */
#include "counting_clock.h"

#include <thread>

namespace vkt::test {

CountingClock& CountingClock::Install() {
    auto* clock = new CountingClock;
    platform::SetClock(clock);
    return *clock;
}

std::uint64_t CountingClock::NowMilliseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void CountingClock::SleepMilliseconds(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool CountingClock::WaitForThreads(std::chrono::milliseconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (threads_.load() != 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reads the count again, so a thread that ended during the last 5 ms sleep is not reported as
    // running.
    return threads_.load() == 0;
}

}  // namespace vkt::test
