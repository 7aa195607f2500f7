// The real clock, counting the threads the library starts: a test on real
// time waits for the library's threads to end instead of guessing how long
// they take on a busy machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/platform.h"

namespace vkt::test {

class CountingClock final : public platform::Clock {
public:
    // Creates a clock and installs it as the library's clock; call it before
    // the library starts a thread. Never destroyed.
    static CountingClock& Install();

    std::uint64_t NowMilliseconds() override;
    void SleepMilliseconds(std::uint32_t milliseconds) override;
    void ThreadCreating() override { ++threads_; }
    void ThreadCreateFailed() override { --threads_; }
    void ThreadEnded() override { --threads_; }

    // True once every thread the library started has ended; false when some
    // still run after `limit`.
    bool WaitForThreads(std::chrono::milliseconds limit);

private:
    CountingClock() = default;
    std::atomic<int> threads_{0};
};

}  // namespace vkt::test
