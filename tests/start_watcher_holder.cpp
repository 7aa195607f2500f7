// A second program that uses the library: starts a recording, waits until
// its start watcher holds the named mutex "VKT_CalculateLagStart", writes
// "holding" to stdout and keeps the watcher running until stdin closes.
// Exit codes: 0 done, 1 the start failed, 2 the watcher never took over.
#include <cstdio>

#include <unistd.h>

#include "VKT_API.h"
#include "logger/library_state.h"
#include "logger/record_state_model.h"

int main() {
    if (VKT_RecordStart() != 0) return 1;
    // The watcher clears the start permission once it holds the mutex.
    for (int waited = 0; vkt::recordModel.startPermitted.load() != 0; ++waited) {
        if (waited == 10000) return 2;
        usleep(1000);
    }
    std::printf("holding\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
