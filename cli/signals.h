// SIGINT, SIGTERM and SIGHUP (on Windows SIGINT and SIGBREAK, Ctrl-C and
// Ctrl-Break, taken alike) as vkt takes them: a flag that the commands look
// at, so that they can end in order.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace vkt {

// From now on the three signals only set the flag that SignalCame() reads;
// without SA_RESTART they also wake a sleeping Pause() at once.
void CatchInterrupts();

// Whether one of them came since CatchInterrupts().
bool SignalCame();

// The exit code of a command that a signal ended: 128 + the signal, as
// shells report a program the signal killed (130 for Ctrl-C, 143 for SIGTERM).
int Interrupted();

// Sleeps `duration` unless a signal comes first.
void Pause(std::chrono::milliseconds duration);

// Makes the library call `call` so that a signal may cut it short, for the
// monitor: the library has no time-out on a transfer, so a logger that
// stopped answering would hold the call, and the monitor, for ever. A signal
// during the call (or just before it) ends the program at once with the
// monitor's exit code 0 and a note on stderr; standard output is flushed
// before the call, so nothing written is lost.
int CallCut(const std::function<int()>& call);

// Starts a thread that the three signals never interrupt: they reach the
// thread that started it, which watches the flag while the new one waits in
// the library.
std::thread StartWorker(std::function<void()> work);

// Ends the program at once with `code` while a thread of its own still waits
// in the library (a logger that stopped answering, an erase that goes on):
// what standard output holds is written out first (a failed write ends it
// with 1, as at a normal end), then nothing else runs.
[[noreturn]] void EndNow(int code);

}  // namespace vkt
