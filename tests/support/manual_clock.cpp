/*
 * Replaces real waiting with a counter that stands still while a participating thread runs and
 * jumps to the earliest wake-up once all of them sleep. One mutex guards the counter, the thread
 * counts and the due times, while a thread-local flag marks the threads already counted. A new
 * thread must be announced through ThreadCreating before it exists, or time could run ahead of it.
 */
#include "manual_clock.h"

namespace vkt::test {

namespace {
thread_local bool participant = false;
}

ManualClock& ManualClock::Install() {
    auto* clock = new ManualClock;
    participant = true;
    clock->participants_ = 1;
    platform::SetClock(clock);
    return *clock;
}

std::uint64_t ManualClock::NowMilliseconds() {
    std::lock_guard<std::mutex> guard(lock_);
    return now_;
}

void ManualClock::AdvanceIfAllAsleep() {
    if (sleepers_.empty() || static_cast<int>(sleepers_.size()) < participants_) return;
    // Everyone sleeps: jump to the earliest wake-up. The sleepers due are
    // taken off here, not by themselves, so that nobody can advance time
    // again before they have run.
    now_ = *sleepers_.begin();
    while (!sleepers_.empty() && *sleepers_.begin() <= now_) sleepers_.erase(sleepers_.begin());
    wake_.notify_all();
}

void ManualClock::SleepMilliseconds(std::uint32_t milliseconds) {
    std::unique_lock<std::mutex> guard(lock_);
    // An uncounted thread joins for the length of its sleep. Otherwise its entry would stand in
    // for a participant that is still running, and time would jump too early.
    const bool adHoc = !participant;
    if (adHoc) ++participants_;
    const std::uint64_t due = now_ + milliseconds;
    sleepers_.insert(due);
    AdvanceIfAllAsleep();
    wake_.wait(guard, [&] { return now_ >= due; });
    // Leaving lowers the count, which can make the remaining sleepers everyone, so the check is
    // repeated.
    if (adHoc) {
        --participants_;
        AdvanceIfAllAsleep();
    }
}

void ManualClock::ThreadCreating() {
    std::lock_guard<std::mutex> guard(lock_);
    ++participants_;
    ++libraryThreads_;
}

void ManualClock::ThreadStarting() { participant = true; }

void ManualClock::ThreadCreateFailed() { ThreadEnded(); }

void ManualClock::ThreadEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    --participants_;
    --libraryThreads_;
    AdvanceIfAllAsleep();
}

int ManualClock::RunningThreads() {
    std::lock_guard<std::mutex> guard(lock_);
    return libraryThreads_;
}

}  // namespace vkt::test
