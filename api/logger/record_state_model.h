// The record-state model: the library's own idea of whether the logger
// records, kept from the start and stop frames it has sent and fixed lags.
// The logger itself is never asked.
//
// Phases: Fresh (start and stop permitted) -> start -> Waiting for Record
// (20 s, both refused) -> Recording (stop permitted) -> stop -> Stopping (the
// lag counts down once a second, both refused) -> Stopped (start permitted).
// A stop from Fresh is permitted as well and leads to Stopping for 1 s.
//
// The variables are shared by the exports and the two watcher threads
// without a lock; each is an atomic integer.
#pragma once

#include <atomic>
#include <cstdint>

namespace vkt {

struct RecordStateModel {
    std::atomic<int> startPermitted{1};  // VKT_RecordStart may send a start frame
    std::atomic<int> stopPermitted{1};   // VKT_RecordStop may send a stop frame
    std::atomic<int> stopRequested{0};   // set by the stop watcher; ends the start watcher's counting
    // Seconds of lag still to run after a stop; 0 while no recording is under
    // way. Changed by both watchers at once around a stop: only by atomic
    // read-modify-write.
    std::atomic<int> lagSeconds{0};
    std::atomic<int> waitingForRecord{0};  // the first 20 s of a recording
    std::atomic<int> waitingForStop{0};    // the stop watcher's count-down
};

// The model itself lives with the library's other process-wide state
// (library_state.h).

// Record states as VKT_RecordGetStatus reports them.
inline constexpr int kStateStopped = 0;
inline constexpr int kStateRecording = 1;
inline constexpr int kStateWaitingForStop = 2;
inline constexpr int kStateWaitingForRecord = 3;

// The timing of the model, for both of its forms (the watchers here, the
// moments below).
inline constexpr int kWaitForRecordSeconds = 20;  // a new recording is not stoppable before
inline constexpr int kInitialLagSeconds = 10;     // lag of a recording just begun
inline constexpr int kLagGrowthSeconds = 500;     // one more second of lag per this many counted

// The same model as a function of two moments instead of threads: when the
// last start and the last stop were sent (milliseconds on one monotonic
// clock). The handles keep these per logger in a file that every process of
// the user shares (shared_record_state.h), so that any process can tell the
// state that the logger's last commands imply; the watchers give the same
// states and permissions at the same moments:
//   no command yet                 Fresh: state 0, start and stop permitted
//   start S last                   Waiting for Record (3) until S + 20 s, then
//                                  Recording (1) with stop permitted
//   stop T last (lag L)            Stopping: 1 until T + 1 s when a recording ran
//                                  (L > 0), 2 until T + L s, then 0; the start
//                                  is permitted from T + L + 1 s on (Stopped)
// L is 10 plus one for every 500th second that the start watcher would have
// begun counting before the stop (the first at S + 519 s), or 0 for a stop
// without a start before it.
struct RecordMoments {
    bool started = false;
    std::uint64_t startMs = 0;
    bool stopped = false;
    std::uint64_t stopMs = 0;
};

enum class RecordPhase { kFresh, kWaitingForRecord, kRecording, kStopping, kStopped };

struct RecordView {
    RecordPhase phase = RecordPhase::kFresh;
    int state = kStateStopped;
    bool startPermitted = true;
    bool stopPermitted = true;
    // Since the command that led into the phase (0 in Fresh).
    std::uint64_t sinceMs = 0;
    // Until the refused command is permitted again: the stop in Waiting for
    // Record, the start while Stopping; 0 where no time alone permits it.
    std::uint64_t permittedInMs = 0;
    int lagSeconds = 0;  // of the last stop
};

// The view of `moments` at `nowMs` (a moment after `nowMs` counts as `nowMs`).
RecordView RecordViewAt(const RecordMoments& moments, std::uint64_t nowMs);

// The state the model shows now (the first rule that fits: no lag -> Stopped,
// waiting for record, waiting for stop, else Recording).
int RecordState();

// The watchers. Each holds its named mutex ("VKT_CalculateLagStart",
// "VKT_CalculateLagStop") while it runs, so that two watchers of one kind,
// in this process or another one, never run at once; a watcher that finds
// its mutex held ends at once without touching the model.
void StartWatcher(void* unused);
void StopWatcher(void* unused);

// Start a watcher on a detached thread. Whether the thread could be made is
// not looked at: the frame goes out either way.
void StartLagStartWatcher();
void StartLagStopWatcher();

}  // namespace vkt
