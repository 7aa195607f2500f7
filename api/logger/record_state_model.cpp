#include "logger/record_state_model.h"

#include "platform/diagnostic_log.h"
#include "logger/library_state.h"
#include "platform/platform.h"

namespace vkt {

namespace {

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

namespace {

constexpr std::uint64_t kSecond = 1000;

// The lag of a stop sent `elapsedMs` after the start: the start watcher
// begins its counting tick k (from 1) at the start + 19 + k seconds and adds
// one at every 500th tick that begins before the stop.
int LagAfter(std::uint64_t elapsedMs) {
    constexpr std::uint64_t kFirstTickBegins = (kWaitForRecordSeconds - 1) * kSecond;
    constexpr std::uint64_t kGrowth = kLagGrowthSeconds * kSecond;
    const std::uint64_t growth = elapsedMs > kFirstTickBegins ? (elapsedMs - kFirstTickBegins - 1) / kGrowth : 0;
    return kInitialLagSeconds + static_cast<int>(growth);
}

}  // namespace

RecordView RecordViewAt(const RecordMoments& m, std::uint64_t now) {
    RecordView view;
    if (!m.started && !m.stopped) return view;
    const auto since = [now](std::uint64_t moment) { return now > moment ? now - moment : 0; };
    const bool startLast = m.started && (!m.stopped || m.startMs > m.stopMs);
    if (startLast) {
        view.sinceMs = since(m.startMs);
        view.startPermitted = false;
        if (view.sinceMs < kWaitForRecordSeconds * kSecond) {
            view.phase = RecordPhase::kWaitingForRecord;
            view.state = kStateWaitingForRecord;
            view.stopPermitted = false;
            view.permittedInMs = kWaitForRecordSeconds * kSecond - view.sinceMs;
        } else {
            view.phase = RecordPhase::kRecording;
            view.state = kStateRecording;
        }
        return view;
    }
    // A stop: with a lag of L the stop watcher counts down for L seconds
    // after its first, and permits the start one second later.
    const int lag = m.started ? LagAfter(m.stopMs > m.startMs ? m.stopMs - m.startMs : 0) : 0;
    const std::uint64_t lagMs = static_cast<std::uint64_t>(lag) * kSecond;
    view.lagSeconds = lag;
    view.sinceMs = since(m.stopMs);
    view.stopPermitted = false;
    if (view.sinceMs >= lagMs + kSecond) {
        view.phase = RecordPhase::kStopped;
        view.state = kStateStopped;
        return view;
    }
    view.phase = RecordPhase::kStopping;
    view.startPermitted = false;
    view.permittedInMs = lagMs + kSecond - view.sinceMs;
    if (view.sinceMs < kSecond)
        view.state = lag > 0 ? kStateRecording : kStateStopped;
    else
        view.state = view.sinceMs < lagMs ? kStateWaitingForStop : kStateStopped;
    return view;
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
