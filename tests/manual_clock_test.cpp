// The manual clock runs the library's threads in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "manual_clock.h"
#include "platform/platform.h"

namespace {

std::atomic<int> ticks{0};

// The sleep comes before the count, so the ticks fall at 1000, 2000 and so on up to 10000 ms.
void TenSecondsOfTicks(void*) {
    for (int i = 0; i < 10; ++i) {
        vkt::platform::SleepMilliseconds(1000);
        ticks.fetch_add(1);
    }
}

TEST(ManualClock, LibraryThreadsSleepInVirtualTimeAndInOrder) {
    auto& clock = vkt::test::ManualClock::Install();
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(vkt::platform::StartThread(TenSecondsOfTicks, nullptr));
    vkt::platform::SleepMilliseconds(5500);
    EXPECT_EQ(clock.NowMilliseconds(), 5500u);
    EXPECT_EQ(ticks.load(), 5);
    EXPECT_EQ(clock.RunningThreads(), 1);
    vkt::platform::SleepMilliseconds(5000);
    EXPECT_EQ(ticks.load(), 10);
    EXPECT_EQ(clock.RunningThreads(), 0);
    // Ten and a half seconds slept on the clock, not in real time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(10500));
}

}  // namespace
