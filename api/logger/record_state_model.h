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
