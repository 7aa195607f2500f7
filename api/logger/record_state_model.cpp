#include "logger/record_state_model.h"

#include "platform/diagnostic_log.h"
#include "logger/library_state.h"
#include "platform/platform.h"

namespace vkt {

namespace {

constexpr int kWaitForRecordSeconds = 20;  // a new recording is not stoppable before
constexpr int kInitialLagSeconds = 10;     // lag of a recording just begun
constexpr int kLagGrowthSeconds = 500;     // one more second of lag per this many counted

// Holds a watcher's named mutex until the watcher ends.
class WatcherMutex {
public:
    explicit WatcherMutex(const char* name) : mutex_(platform::AcquireNamedMutex(name, &heldElsewhere_)) {}
    ~WatcherMutex() { platform::ReleaseNamedMutex(mutex_); }
    WatcherMutex(const WatcherMutex&) = delete;
    WatcherMutex& operator=(const WatcherMutex&) = delete;
    // Another watcher of this kind runs. A mutex that cannot be made at all
    // does not stop the watcher: it runs unguarded.
    bool HeldElsewhere() const { return heldElsewhere_; }

private:
    bool heldElsewhere_ = false;  // declared first: set while mutex_ is made
    platform::NamedMutex* mutex_;
};

}  // namespace

int RecordState() {
    if (recordModel.lagSeconds.load() == 0) return kStateStopped;
    if (recordModel.waitingForRecord.load() != 0) return kStateWaitingForRecord;
    if (recordModel.waitingForStop.load() != 0) return kStateWaitingForStop;
    return kStateRecording;
}

void StartWatcher(void*) {
    WatcherMutex mutex("VKT_CalculateLagStart");
    if (mutex.HeldElsewhere()) return;
    RecordStateModel& m = recordModel;
    m.startPermitted.store(0);
    m.stopPermitted.store(0);
    m.stopRequested.store(0);
    m.lagSeconds.store(kInitialLagSeconds);

    for (int second = 0; second < kWaitForRecordSeconds; ++second) {
        m.waitingForRecord.store(1);
        platform::SleepMilliseconds(1000);
    }
    m.waitingForRecord.store(0);
    m.stopPermitted.store(1);

    // Count the recording in one-second ticks from 1 until a stop comes; the
    // lag grows by one at the start of every 500th tick. The stop watcher
    // counts the lag down meanwhile, hence the atomic increment.
    for (int tick = 1;; ++tick) {
        if (tick % kLagGrowthSeconds == 0) m.lagSeconds.fetch_add(1);
        platform::SleepMilliseconds(1000);
        if (m.stopRequested.load() != 0) break;
    }
    LogPrintf("Status VKT_CalculateLagStartThread stopped\n");
}

void StopWatcher(void*) {
    WatcherMutex mutex("VKT_CalculateLagStop");
    if (mutex.HeldElsewhere()) return;
    RecordStateModel& m = recordModel;
    m.startPermitted.store(0);
    m.stopPermitted.store(0);
    m.stopRequested.store(1);
    // The start watcher notices the request within this second and ends.
    platform::SleepMilliseconds(1000);

    // Count the lag down once a second. A lag that was already 0 (a stop
    // without a recording) ends the count-down at once.
    do {
        int left = m.lagSeconds.fetch_sub(1) - 1;
        m.waitingForStop.store(1);
        if (left < 0) break;
        platform::SleepMilliseconds(1000);
    } while (m.lagSeconds.load() != 0);

    m.lagSeconds.store(0);
    m.waitingForStop.store(0);
    m.startPermitted.store(1);
    LogPrintf("Status VKT_CalculateLagStop stopped.\n");
}

void StartLagStartWatcher() {
    WatchForks();
    platform::StartThread(StartWatcher, nullptr);
}

void StartLagStopWatcher() {
    WatchForks();
    platform::StartThread(StopWatcher, nullptr);
}

}  // namespace vkt
