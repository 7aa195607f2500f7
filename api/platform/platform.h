// The operating-system layer of the library.
//
// Everything the library needs from the kernel and from the USB driver goes
// through the functions declared here; nothing above this header includes an
// OS header or looks at errno. The OS services have exactly one backend per
// build: platform_posix.cpp (pthreads, flock, POSIX files),
// platform_win32.cpp (Win32 mutexes, threads and files) or platform_null.cpp
// (every operation fails). The device objects are served by the device
// backends of devices/ (several in one build: on POSIX the emulator's
// sockets and USB loggers through libusb, on Windows the driver's device
// objects). OS errors are turned into the plain results below inside the
// backends.
//
// Names: none of these may be a name that <windows.h> defines as a macro or
// function (CreateMutex, CreateDirectory, Sleep, CreateFile, ...), because the
// Win32 backend includes that header and calls the real ones.
//
// Blocking: operations block only where their comment says so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vkt::platform {

// ---- Device objects ------------------------------------------------------

// Opaque handle of an open device object. 0 is "no handle" (a channel that
// was never opened), kInvalidDevice the result of an open that failed.
using DeviceHandle = std::intptr_t;
inline constexpr DeviceHandle kNoDevice = 0;
inline constexpr DeviceHandle kInvalidDevice = -1;

// The driver's control codes, which every device backend takes: one bulk
// transfer on a pipe (both directions; the pipe decides), and a pipe's reset.
inline constexpr std::uint32_t kIoctlBulkTransfer = 0x22204E;
inline constexpr std::uint32_t kIoctlResetPipe = 0x222035;

// Device objects are named "\\.\NAME", as the driver's are on Windows.
inline constexpr char kDeviceObjectPrefix[] = "\\\\.\\";
// "\\.\" and `name`.
inline std::string DeviceObjectPath(const char* name) { return std::string(kDeviceObjectPrefix) + name; }
// The name of the device object `path`, without the prefix; null when `path`
// is null or has none.
inline const char* DeviceObjectName(const char* path) {
    constexpr std::size_t kLength = sizeof kDeviceObjectPrefix - 1;
    if (path == nullptr || std::char_traits<char>::compare(path, kDeviceObjectPrefix, kLength) != 0) return nullptr;
    return path + kLength;
}

// Opens the driver's device object `path` (e.g. "\\.\Ezusb-0") for writing.
// Returns kInvalidDevice when no such object can be opened. May block while
// the device answers the open.
//
// A device object that is there but too busy to take another opener now
// (the emulator's socket whose queue of connections is full) is tried again
// until `busyUntil` (real time) at the latest; when it stays busy until
// then, kInvalidDevice is returned with *busy set (when given): the device
// is there, only busy. *busy is false after every other outcome.
DeviceHandle OpenDevice(const char* path, std::chrono::steady_clock::time_point busyUntil = {},
                        bool* busy = nullptr);

// A device object that is there now: its name (as "\\.\NAME" opens it) and
// the kind of backend that serves it ("socket", "usb" or "driver").
struct DeviceObjectInfo {
    std::string name;
    const char* kind;
};
// The device objects of every backend the build carries and VKT_DEVICES
// allows, backend by backend in the order OpenDevice tries them. Nothing is
// sent to a device; an object listed may still fail to open.
std::vector<DeviceObjectInfo> ListDeviceObjects();

// Outcome of one device control call.
enum class ControlResult {
    kOk,          // the driver carried out the call
    kFailed,      // the driver or the device refused this call; later calls may pass
    kDeviceGone,  // the device is no longer there (unplugged, link lost): every
                  // later call on this handle gives kDeviceGone as well
};

// One device control call. `in` carries the driver's control record (for the
// bulk and reset codes: the 4-byte little-endian pipe number); `out` is the
// transfer buffer, sent to the device on an outbound pipe and filled on an
// inbound one. *returned receives the bytes moved (0 unless kOk). Blocks
// until the device has answered; there is no time-out.
ControlResult DeviceControl(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t inLength,
                            void* out, std::uint32_t outLength, std::uint32_t* returned);

// ---- Transfers with a deadline and a cancel --------------------------------
//
// A transfer is one device control call (the codes above) that ends by
// itself: when the device has answered, when its deadline has passed, or when
// its cancel is set, whichever comes first. On the last two the backend
// cancels what it had started on the device and waits until the device (or
// its driver) has let go of the buffer, so that a transfer never outlives its
// collection and a late answer is never taken for the next transfer's.
//
// A transfer is started (SubmitTransfer) and collected (CollectTransfer)
// apart, as libusb's asynchronous transfers are, so that a caller can do
// other work (write the previous chunk) while one is on the wire.
// DeviceTransfer does both at once.

// How one transfer ended. Each transfer reports its own; nothing is left on
// the handle or the channel for a caller to read afterwards.
enum class TransferStatus {
    kDone,        // the device answered; `bytes` were moved
    kFailed,      // the device or its driver refused the call; later ones may pass
    kStalled,     // the device stalled the pipe (where the backend can tell)
    kDeviceGone,  // the device is no longer there: every later call gives this too
    kTimedOut,    // the deadline passed first; the transfer was cancelled
    kCancelled,   // the cancel was set first; the transfer was cancelled
};

struct TransferResult {
    TransferStatus status = TransferStatus::kFailed;
    // Bytes moved. kDone: all that the device moved. kTimedOut, kCancelled:
    // those the backend knows to have moved before the cancellation took
    // hold (libusb's actual_length, the driver's count), else 0.
    std::uint32_t bytes = 0;
};

// A cancel for transfers, set from any thread. A transfer collected with it
// ends within about 100 ms of Set, as kCancelled; DeviceTransfer with it set
// ends at once without touching the device, and a transfer submitted before
// and collected after it was set is cancelled at once. The token outlives
// every transfer collected with it.
class TransferCancel {
public:
    TransferCancel() = default;
    TransferCancel(const TransferCancel&) = delete;
    TransferCancel& operator=(const TransferCancel&) = delete;

    void Set();
    void Reset();
    bool IsSet() const { return set_.load(std::memory_order_acquire); }

    // For backends: while a transfer waits, `wake` is what Set calls (on the
    // setting thread, at most once) to end the wait early: a futex wake, an
    // event, libusb_cancel_transfer. Watch returns false, with nothing
    // registered, when the cancel is set already. One watcher at a time;
    // Unwatch waits until a Set that is calling `wake` has returned.
    bool Watch(std::function<void()> wake);
    void Unwatch();

private:
    std::atomic<bool> set_{false};
    std::mutex lock_;
    std::function<void()> wake_;
};

// A deadline that never comes: a transfer without a time limit.
inline constexpr std::chrono::steady_clock::time_point kNoDeadline = std::chrono::steady_clock::time_point::max();

// A transfer started and not yet collected; owned by the backend.
struct PendingTransfer;

// Starts one transfer with the arguments of DeviceControl (`buffer` is its
// `out`, which must stay valid until the transfer is collected). Null when
// it could not be started; *failed (when given) then says why, and nothing
// is left to collect. Never blocks on the device.
PendingTransfer* SubmitTransfer(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t inLength,
                                void* buffer, std::uint32_t length, TransferResult* failed = nullptr);

// Waits for `transfer` until it ends as above (real time `deadline`; a null
// `cancel` cancels never), then frees it. Every submitted transfer is
// collected exactly once, on any thread.
TransferResult CollectTransfer(DeviceHandle device, PendingTransfer* transfer,
                               std::chrono::steady_clock::time_point deadline, TransferCancel* cancel);

// SubmitTransfer and CollectTransfer in one.
TransferResult DeviceTransfer(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t inLength,
                              void* buffer, std::uint32_t length, std::chrono::steady_clock::time_point deadline,
                              TransferCancel* cancel);

// Closes a handle from OpenDevice; kNoDevice and kInvalidDevice are ignored.
void CloseDevice(DeviceHandle device);

// Bracket one command (every call of it) on `device`, made while its
// OpenDeviceLock lock is held: a USB device object claims its interface
// only in between, so that other processes can claim it between commands.
// Calls outside a bracket still work (each claims for itself). Never block
// on another process; kNoDevice and kInvalidDevice are ignored.
void AcquireDevice(DeviceHandle device);
void ReleaseDevice(DeviceHandle device);

// The name of the cross-process lock of the device object `path`, as
// OpenDeviceLock would open it now (on POSIX the path of the file whose locks
// are the device's, on Windows a kernel object's name): a text that names the
// logger as its lock does. False when no device backend serves `path`. May
// look at the bus.
bool DeviceLockKey(const char* path, std::string* key);

// ---- Mutexes -------------------------------------------------------------

// An unnamed mutex (recursive, as a Win32 mutex is). Null when it cannot be
// made. LockMutex blocks until the mutex is free; null mutexes are ignored by
// all three.
struct Mutex;
Mutex* NewMutex();
void LockMutex(Mutex* mutex);
void UnlockMutex(Mutex* mutex);
void DeleteMutex(Mutex* mutex);

// A mutex shared by name between the threads and processes of this user,
// created with initial ownership; never blocks. When another holder has it,
// AcquireNamedMutex returns null and sets *alreadyExists; when it cannot be
// made at all it returns null with *alreadyExists false. A holder that dies
// releases it. Where the names live in a folder that another user owns or
// may change (POSIX), that user may hold any of them: AcquireNamedMutex
// logs why and reports the mutex as held elsewhere.
struct NamedMutex;
NamedMutex* AcquireNamedMutex(const char* name, bool* alreadyExists);
void ReleaseNamedMutex(NamedMutex* mutex);  // releases and closes

// The lock of a device object, shared by every process of this user that
// opens the object `path` (as OpenDevice names it; the device backend that
// serves it names the lock): the commands of all of
// them to one logger are taken one at a time, in the order they were asked
// for. Not recursive: a holder must not take it again. A holder that dies
// releases it. Null when it cannot be made; null locks are ignored (LockShared
// gives true at once).
//
// LockShared waits until `deadline` at the latest (real time) and gives
// false when another process held the lock or was before us in the queue
// until then, never earlier; the caller then holds nothing. A deadline that
// has passed takes a free lock and gives false at once on a held one.
// Taking and letting go of a lock that nobody else wants makes no system
// call.
//
// The lock belongs to the device object as it is now: DeviceLockIsCurrent
// tells whether `lock` is still the one that `path` names (after the object
// was made anew, it is not, and the caller opens the lock again). It makes
// system calls; call it on opening a device, not on every command.
struct SharedLock;
SharedLock* OpenDeviceLock(const char* path);
bool DeviceLockIsCurrent(SharedLock* lock, const char* path);
bool LockShared(SharedLock* lock, std::chrono::steady_clock::time_point deadline);
void UnlockShared(SharedLock* lock);
void CloseSharedLock(SharedLock* lock);

// Registers functions to run around a fork() of the process (pthread_atfork):
// `prepare` before it on the forking thread, `parent` and `child` after it in
// each process. Nothing happens where processes are not forked.
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());

// ---- Threads -------------------------------------------------------------

using ThreadFunction = void (*)(void* argument);

// Starts a detached thread running function(argument); never waits for it.
// False when it cannot be created. Threads started here are known to the
// clock (see Clock).
bool StartThread(ThreadFunction function, void* argument);

// ---- Time ----------------------------------------------------------------

// The source of waits and of monotonic time. The library only sleeps through
// SleepMilliseconds() below, so a test can install a manual clock and run minutes of
// recording-state logic in milliseconds.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t NowMilliseconds() = 0;  // monotonic
    virtual void SleepMilliseconds(std::uint32_t milliseconds) = 0;
    // Called on the new thread before and after a StartThread function runs.
    virtual void ThreadStarting() {}
    virtual void ThreadEnded() {}
    // Called by StartThread on the creating thread, before the thread exists,
    // and when creation failed.
    virtual void ThreadCreating() {}
    virtual void ThreadCreateFailed() {}
};

// Replaces the active clock; null restores the system clock. Not for use
// while library threads run.
void SetClock(Clock* clock);
Clock& ActiveClock();

// Blocks the calling thread for `milliseconds` on the active clock.
inline void SleepMilliseconds(std::uint32_t milliseconds) { ActiveClock().SleepMilliseconds(milliseconds); }
inline std::uint64_t NowMilliseconds() { return ActiveClock().NowMilliseconds(); }

// Wall-clock time for log stamps: seconds since 1970 and the millisecond
// within that second, and the local broken-down time of those seconds.
struct LocalTime {
    int year, month, day;  // 1-based month and day
    int weekday;           // 0 = Sunday
    int hour, minute, second;
    unsigned short millisecond;
};
LocalTime CurrentLocalTime();

// ---- Files ---------------------------------------------------------------

// Appends one unit to the file `name` (created when missing): the file is
// opened and locked for writing, waiting at most `waitMilliseconds` (on the
// system's clock, whatever clock is active: the holder is another program)
// for other writers of this or another process; only then is `compose`
// called, and the text it returns is written before the lock is let go.
// Lines never mix, and what `compose` reads (the time of a log line) follows
// the order in which the lines land. Nothing is written (and `compose` not
// called) when the file cannot be opened, or when another holder keeps it
// locked for the whole wait.
enum class AppendResult {
    kWritten,    // composed and written (a failed write is not told apart)
    kBusy,       // another holder kept the file locked throughout the wait
    kNotOpened,  // no such file could be opened or created (or no regular file)
};
AppendResult AppendLockedToFile(const char* name, const std::function<std::string()>& compose,
                                std::uint32_t waitMilliseconds);

// Creates the directory `path`; an existing directory is fine.
bool MakeDirectory(const char* path);

// A file the library writes from start to end (the download's target).
struct OutputFile;

// Outcome of a write to an OutputFile.
enum class WriteResult {
    kOk,
    kNoSpace,  // the file system is full (or the user's quota used up)
    kFailed,   // any other failure
};

// Opens `path` for writing without changing what it holds: a missing file
// is created (*created true), an existing one opened as it is (*created
// false), so that a caller who then refuses the download can leave a file
// that was there before untouched. A regular file is opened for reading
// too where its permissions allow. Null when it cannot be opened. Never
// blocks: what cannot be opened at once (a FIFO without a reader) counts as
// not openable. Writes are not buffered by the library: each one reaches the
// file system as it is made, so a full disk shows at the write that hit it.
OutputFile* OpenOutputFile(const char* path, bool* created);
// A target that the caller opened itself: `descriptor` is a POSIX file
// descriptor or a Windows file HANDLE open for writing. The library writes
// through a duplicate, from the descriptor's current position on, and
// CloseOutputFile closes only that duplicate. Null when it cannot be
// duplicated or is not open for writing.
OutputFile* AdoptOutputFile(std::intptr_t descriptor);
// Keeps the first `length` bytes of the file, cuts off what follows and puts
// the write position at its end, so that the next write continues it. False
// when the file holds fewer bytes or cannot be cut. What is not a regular
// file keeps nothing: only a length of 0 is true there.
bool KeepOutputFilePrefix(OutputFile* file, std::uint64_t length);
// Whether KeepOutputFilePrefix(file, length) would find the bytes to keep;
// changes nothing.
bool OutputFileHolds(OutputFile* file, std::uint64_t length);
// Where the next write of a regular file lands (its end, for a file opened
// for appending). False for what is not a regular file (a pipe, a socket, a
// device), or when it cannot be told.
bool OutputFilePosition(OutputFile* file, std::uint64_t* position);
// Reads the `length` bytes at byte `at` of a regular file into `data`,
// leaving the write position where it is. False when the file is not open
// for reading, is no regular file or holds fewer bytes.
bool ReadOutputFileAt(OutputFile* file, std::uint64_t at, void* data, std::size_t length);
// The bytes that emptying the file gives back to its file system: its
// allocated blocks, which a sparse file has fewer of than its size says (0
// for what is not a regular file).
std::uint64_t OutputFileAllocated(OutputFile* file);
// Free bytes available to the caller on the file system that really holds
// the open file (for a symbolic link, the file it names). False when it
// cannot be found out, and for what is not a regular file (a pipe, a
// socket, a device), which takes its bytes elsewhere.
bool OutputFileFreeSpace(OutputFile* file, std::uint64_t* freeBytes);
// Empties the file before the first write (nothing to do for what is not a
// regular file, such as a device). False when it could not be emptied.
bool TruncateOutputFile(OutputFile* file);
// Appends `length` bytes; kOk only when all of them were taken. A pipe or
// socket whose reader has gone gives kFailed, never a signal.
WriteResult AppendToOutputFile(OutputFile* file, const void* data, std::size_t length);
// Closes the file; its result tells whether the data that the system still
// held reached the file system.
WriteResult CloseOutputFile(OutputFile* file);
// Removes the file `path`. False when it could not be removed.
bool RemoveFile(const char* path);

// Small state files that every process of this user shares (the handles'
// record state of each logger). They live in the folder of the named
// mutexes: on POSIX $XDG_RUNTIME_DIR/vkt-locks, else /tmp/vkt-locks-UID,
// made when missing and refused as the named mutexes' folder is when another
// user owns it or may change it; on Windows "vkt-state" in the user's
// temporary folder.
//
// StateFilePath: the path of the state file `name` (a plain file name) in
// that folder. False when the folder cannot be had; a refused folder is
// logged unless `quiet`.
bool StateFilePath(const char* name, std::string* path, bool quiet);
// Reads at most `size` bytes of the state file `path` into `data`, *length
// the bytes read. False when it is missing, is not a regular file of this
// user (a symbolic link is not followed) or cannot be read. Never blocks.
bool ReadStateFile(const char* path, void* data, std::size_t size, std::size_t* length);
// Replaces the state file `path` by `length` bytes in one step: they are
// written to a new file beside it (this user's alone) that then takes its
// name, so that a reader finds the old contents or the new, never a part.
// False when they could not be written; the file is as it was then.
bool ReplaceStateFile(const char* path, const void* data, std::size_t length);

// This boot of the system. Moments of the system's monotonic clock (Clock)
// are shared by all processes of one boot and start anew at the next one: a
// stored moment means something only under the boot identity it was stored
// with. IsThisBoot(identity) tells whether `identity`, from BootIdentity()
// in any process, is this boot's.
std::uint64_t BootIdentity();
bool IsThisBoot(std::uint64_t identity);

// The fixed folder of downloads without a target of their own:
// "C:\QuendixDownload" on Windows, "QuendixDownload" in the user's home
// directory ($HOME, else the password database's) elsewhere. False when it
// cannot be named. The target is kFixedDownloadFile in it. This is the one
// place of that rule in the library; the header's VKT_DownloadStart2 comment
// states it for the programs.
bool FixedDownloadFolder(char* out, std::size_t size);
inline constexpr char kFixedDownloadFile[] = "VKT.QZx";

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

}  // namespace vkt::platform
