// A clock for tests: time stands still until every thread that takes part is
// asleep on it, then jumps to the earliest wake-up time. Minutes of waits in
// the library run in milliseconds, and always in the same order.
//
// Taking part: the thread that creates the clock, every thread the library
// starts through the platform layer (from its creation to its end), and any
// thread while it sleeps on the clock. A participant that is awake holds time
// still, so the test thread sees the library's threads settle before time
// moves on.
//
// The clock is meant to live until the process ends (library threads may
// still sleep on it then): create it with Install().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/platform.h"

namespace vkt::test {

class ManualClock final : public platform::Clock {
public:
    // Creates a clock, makes the calling thread a participant and installs it
    // as the library's clock. Never destroyed.
    static ManualClock& Install();

    std::uint64_t NowMilliseconds() override;
    void SleepMilliseconds(std::uint32_t milliseconds) override;
    void ThreadCreating() override;
    void ThreadStarting() override;
    void ThreadCreateFailed() override;
    void ThreadEnded() override;

    // Library threads that have been created and not yet ended.
    int RunningThreads();

private:
    ManualClock() = default;
    void AdvanceIfAllAsleep();  // lock held

    std::mutex lock_;
    std::condition_variable wake_;
    std::uint64_t now_ = 0;
    int participants_ = 0;  // awake or asleep
    int libraryThreads_ = 0;
    std::multiset<std::uint64_t> sleepers_;  // wake-up times of the threads asleep
};

}  // namespace vkt::test
