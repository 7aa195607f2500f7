// What each operating-system backend of the platform layer (platform_posix.cpp,
// platform_win32.cpp) gives the code it shares with the others
// (threads_and_clock.cpp). Not for the layers above.
#pragma once

#include "platform/platform.h"

namespace vkt::platform::os {

// The system's monotonic clock; never destroyed, as detached library threads
// may still sleep on it while the process ends.
Clock& SystemClock();

// Starts a detached thread running entry(argument); never waits for it.
// False when it cannot be created.
bool StartDetachedThread(void (*entry)(void*), void* argument);

}  // namespace vkt::platform::os
