// Waits with a deadline and a cancel on Win32 I/O calls, for the Windows
// device backend (devices/driver_devices_win32.cpp); implemented in
// platform_win32.cpp. Not for the layers above.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <functional>

#include "platform/platform.h"

namespace vkt::platform::win32 {

// How a waited-for call ended.
struct IoOutcome {
    // kDone: the call succeeded. kFailed: it failed by itself (`error` says
    // why). kTimedOut, kCancelled: the deadline passed or the cancel was set
    // first and the call was cancelled; `error` is what the cancelled call
    // ended with (ERROR_OPERATION_ABORTED, or the error it failed with
    // while it was being cancelled). A call that completed although it was
    // being cancelled is kDone: what it moved is not lost.
    TransferStatus status = TransferStatus::kFailed;
    DWORD error = 0;
    DWORD bytes = 0;  // as the system counted them, also when cancelled
};

// Waits for the overlapped operation `overlapped` started on `handle` (its
// hEvent a manual-reset event; the call that started it returned pending)
// until it completes, `deadline` (real time; kNoDeadline: none) passes, or
// `cancel` (may be null) is set; a cancel set already counts at once. On the
// deadline or the cancel the operation is cancelled (CancelIoEx) and waited
// for until it has completed, so that the caller may free the OVERLAPPED and
// the buffers when this returns. Registers with `cancel` and unregisters
// before it returns.
IoOutcome WaitForOverlapped(HANDLE handle, OVERLAPPED* overlapped, std::chrono::steady_clock::time_point deadline,
                            TransferCancel* cancel);

// Runs `call` on this thread, a synchronous I/O call on a handle opened
// without overlapped I/O that gives its outcome as kDone or kFailed. While it
// runs, a watcher thread of its own cancels it (CancelSynchronousIo) when
// `deadline` passes or `cancel` (may be null) is set; the outcome is then
// kTimedOut or kCancelled unless the call completed all the same. A cancel set
// already gives kCancelled without running `call`. Without a deadline and a
// cancel, `call` runs on its own, without a watcher. The watcher has ended
// when this returns; kFailed with the system's error when none could be
// started.
IoOutcome RunSynchronousIo(const std::function<IoOutcome()>& call, std::chrono::steady_clock::time_point deadline,
                           TransferCancel* cancel);

}  // namespace vkt::platform::win32
