#include "signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include "posix_on_windows.h"
#else
#include <poll.h>
#include <pthread.h>
#endif
#include <unistd.h>

namespace vkt {
namespace {

volatile std::sig_atomic_t interrupts = 0;
volatile std::sig_atomic_t lastSignal = SIGINT;
// Set while the monitor waits in a library call (CallCut).
volatile std::sig_atomic_t endInCall = 0;

extern "C" void OnInterrupt(int signal) {
#ifdef SIGBREAK
    if (signal == SIGBREAK) signal = SIGINT;  // Ctrl-Break in a console ends as Ctrl-C does
#endif
    lastSignal = signal;
    interrupts = interrupts + 1;
    if (endInCall) {
        static const char kNote[] = "vkt monitor: ended while the logger did not answer\n";
        if (write(STDERR_FILENO, kNote, sizeof kNote - 1) < 0) {
        }
        _exit(0);
    }
}

}  // namespace

// The flag lets a download be cancelled through the library and its worker
// waited for (and its part file removed).
void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#ifdef SIGHUP
    sigaction(SIGHUP, &action, nullptr);
#endif
#ifdef SIGBREAK
    sigaction(SIGBREAK, &action, nullptr);
#endif
}

bool SignalCame() { return interrupts > 0; }

int Interrupted() { return 128 + static_cast<int>(lastSignal); }

void Pause(std::chrono::milliseconds duration) {
    poll(nullptr, 0, static_cast<int>(duration.count()));
}

// The monitor has nothing to clean up, so a signal may end it in the middle
// of a call.
int CallCut(const std::function<int()>& call) {
    std::fflush(stdout);
    endInCall = 1;
    if (interrupts > 0) _exit(0);  // came just before
    const int result = call();
    endInCall = 0;
    return result;
}

std::thread StartWorker(std::function<void()> work) {
#ifndef _WIN32
    // The new thread takes the signal mask of the one that makes it.
    sigset_t interrupts, before;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    sigaddset(&interrupts, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &interrupts, &before);
    std::thread thread(std::move(work));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
#else
    return std::thread(std::move(work));  // the C runtime runs a handler on a thread of its own
#endif
}

void EndNow(int code) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "vkt: cannot write the output: %s\n", std::strerror(errno != 0 ? errno : EIO));
        if (code == 0) code = 1;
    }
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace vkt
