// Threads and the clock as every operating system's backend has them: the
// active clock, and library threads made known to it from their creation to
// their end. The system's clock and its threads are each backend's own
// (os_backend.h).
#include "platform/os_backend.h"

#include <atomic>
#include <new>

namespace vkt::platform {

namespace {

std::atomic<Clock*> activeClock{nullptr};

struct ThreadStart {
    ThreadFunction function;
    void* argument;
    Clock* clock;
};

void ThreadMain(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.clock->ThreadStarting();
    start.function(start.argument);
    start.clock->ThreadEnded();
}

}  // namespace

void SetClock(Clock* clock) { activeClock.store(clock); }

Clock& ActiveClock() {
    Clock* c = activeClock.load();
    return c ? *c : os::SystemClock();
}

bool StartThread(ThreadFunction function, void* argument) {
    Clock& clock = ActiveClock();
    auto* start = new (std::nothrow) ThreadStart{function, argument, &clock};
    if (start == nullptr) return false;
    clock.ThreadCreating();
    if (!os::StartDetachedThread(ThreadMain, start)) {
        delete start;
        clock.ThreadCreateFailed();
        return false;
    }
    return true;
}

}  // namespace vkt::platform
