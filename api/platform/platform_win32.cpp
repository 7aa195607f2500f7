// Windows implementation of the platform layer: Win32 mutexes and threads,
// and the kernel's file calls (the driver's device objects are in
// devices/driver_devices_win32.cpp). Only ANSI (...A) functions are called, so the
// paths the library builds and the callers pass are taken as they stand.
#include "platform.h"
#include "os_backend.h"
#include "devices/device_backend.h"
#include "transfer_win32.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>

namespace vkt::platform {

// ---- Mutexes -------------------------------------------------------------------

struct Mutex {
    HANDLE handle;
};

Mutex* NewMutex() {
    HANDLE handle = CreateMutexA(nullptr, FALSE, nullptr);
    if (handle == nullptr) return nullptr;
    auto* m = new (std::nothrow) Mutex{handle};
    if (m == nullptr) CloseHandle(handle);
    return m;
}

void LockMutex(Mutex* m) {
    if (m) WaitForSingleObject(m->handle, INFINITE);
}

void UnlockMutex(Mutex* m) {
    if (m) ReleaseMutex(m->handle);
}

void DeleteMutex(Mutex* m) {
    if (m == nullptr) return;
    CloseHandle(m->handle);
    delete m;
}

namespace {

// Kernel object names may not contain a backslash except in a namespace
// prefix, which our names never carry.
bool UsableObjectName(const char* name) {
    return name != nullptr && *name != '\0' && std::strchr(name, '\\') == nullptr;
}

}  // namespace

struct NamedMutex {
    HANDLE handle;
};

NamedMutex* AcquireNamedMutex(const char* name, bool* alreadyExists) {
    *alreadyExists = false;
    if (!UsableObjectName(name)) return nullptr;
    HANDLE handle = CreateMutexA(nullptr, TRUE, name);
    if (handle == nullptr) return nullptr;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // The object existed, so initial ownership was not granted. It exists
        // as long as anyone has a handle to it, which includes a thread that
        // is just finding it taken, or the leftover of a holder that died; it
        // is held only when it cannot be taken now.
        DWORD wait = WaitForSingleObject(handle, 0);
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
            CloseHandle(handle);
            *alreadyExists = wait == WAIT_TIMEOUT;
            return nullptr;
        }
    }
    auto* m = new (std::nothrow) NamedMutex{handle};
    if (m == nullptr) {
        ReleaseMutex(handle);
        CloseHandle(handle);
    }
    return m;
}

// Must run on the thread that acquired it: a Win32 mutex belongs to a thread.
void ReleaseNamedMutex(NamedMutex* m) {
    if (m == nullptr) return;
    ReleaseMutex(m->handle);
    CloseHandle(m->handle);
    delete m;
}

// Windows does not fork.
void AtFork(void (*)(), void (*)(), void (*)()) {}

// ---- Threads ---------------------------------------------------------------------

namespace {

struct DetachedStart {
    void (*entry)(void*);
    void* argument;
};

DWORD WINAPI DetachedMain(LPVOID raw) {
    const DetachedStart start = *static_cast<DetachedStart*>(raw);
    delete static_cast<DetachedStart*>(raw);
    start.entry(start.argument);
    return 0;
}

}  // namespace

bool os::StartDetachedThread(void (*entry)(void*), void* argument) {
    // From the first thread on, the module stays loaded until the process
    // ends: a program that unloads it while a thread runs must not pull the
    // code from under that thread.
    static const bool pinned = [] {
        HMODULE self = nullptr;
        return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                  reinterpret_cast<LPCWSTR>(&StartThread), &self) != 0;
    }();
    (void)pinned;
    auto* start = new (std::nothrow) DetachedStart{entry, argument};
    if (start == nullptr) return false;
    HANDLE thread = CreateThread(nullptr, 0, DetachedMain, start, 0, nullptr);
    if (thread == nullptr) {
        delete start;
        return false;
    }
    CloseHandle(thread);  // detached: nobody waits for it
    return true;
}

// ---- Time ------------------------------------------------------------------------

namespace {

class Win32Clock final : public Clock {
public:
    std::uint64_t NowMilliseconds() override { return GetTickCount64(); }
    void SleepMilliseconds(std::uint32_t milliseconds) override { Sleep(milliseconds); }
};

}  // namespace

Clock& os::SystemClock() {
    static Win32Clock* clock = new Win32Clock;
    return *clock;
}

LocalTime CurrentLocalTime() {
    // One reading of the clock, already in local time, with its millisecond.
    SYSTEMTIME t;
    GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wDayOfWeek, t.wHour, t.wMinute, t.wSecond,
                     static_cast<unsigned short>(t.wMilliseconds)};
}

// ---- Files -----------------------------------------------------------------------

AppendResult AppendLockedToFile(const char* name, const std::function<std::string()>& compose,
                                std::uint32_t waitMilliseconds) {
    // Append-only access: every write lands at the end of the file, whoever
    // else has it open. Other writers share the file and take turns through
    // the byte-range lock below.
    // A symbolic link or junction at the name is opened as itself and the
    // line skipped, so the log never lands in the file a link points to.
    // Another program may hold the file (opened without sharing, or its
    // range locked): the open and the lock are tried again for at most
    // `waitMilliseconds`, never waited for without limit.
    Clock& clock = os::SystemClock();
    const std::uint64_t start = clock.NowMilliseconds();
    std::uint32_t pause = 1;
    // Whether to try again after a refusal because the file was held: a
    // short pause, unless the wait is over.
    auto again = [&]() {
        const std::uint64_t waited = clock.NowMilliseconds() - start;
        if (waited >= waitMilliseconds) return false;
        const std::uint64_t left = waitMilliseconds - waited;
        clock.SleepMilliseconds(pause < left ? pause : static_cast<std::uint32_t>(left));
        pause = pause * 2 < 8 ? pause * 2 : 8;
        return true;
    };
    HANDLE file;
    for (;;) {
        file = CreateFileA(name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE) break;
        if (GetLastError() != ERROR_SHARING_VIOLATION) return AppendResult::kNotOpened;
        if (!again()) return AppendResult::kBusy;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(file);
        return AppendResult::kNotOpened;
    }
    bool locked = false;
    for (;;) {
        OVERLAPPED whole{};
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
            locked = true;
            break;
        }
        // A file system without range locks is written unlocked.
        if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING) break;
        if (!again()) {
            CloseHandle(file);
            return AppendResult::kBusy;
        }
    }
    // Text-file line ends: every "\n" reaches the file as CR LF, as a text-mode
    // stream of the C library writes it.
    const std::string composed = compose();
    std::string text;
    text.reserve(composed.size() + composed.size() / 16 + 2);
    for (char c : composed) {
        if (c == '\n') text += '\r';
        text += c;
    }
    const char* bytes = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD piece = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, bytes, piece, &written, nullptr) || written == 0) break;
        bytes += written;
        left -= written;
    }
    if (locked) {
        OVERLAPPED range{};
        UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &range);
    }
    CloseHandle(file);
    return AppendResult::kWritten;
}

namespace {

bool FreeDiskSpace(const char* path, std::uint64_t* freeBytes) {
    // The file may not exist yet: ask about its directory, which names the
    // drive (or share) that will hold it. A directory name needs its trailing
    // backslash for a share.
    std::string directory(path ? path : "");
    auto separator = directory.find_last_of("\\/");
    if (separator != std::string::npos) {
        directory.resize(separator + 1);
    } else if (directory.size() >= 2 && directory[1] == ':') {
        directory.resize(2);  // "C:name": the current directory of drive C
    } else {
        directory.clear();  // a bare name: the current directory
    }
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExA(directory.empty() ? nullptr : directory.c_str(), &available, nullptr, nullptr))
        return false;
    *freeBytes = available.QuadPart;
    return true;
}

}  // namespace

bool MakeDirectory(const char* path) {
    if (path == nullptr) return false;
    if (CreateDirectoryA(path, nullptr)) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    // The name may be taken by a file, which is no directory to write into.
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

struct OutputFile {
    HANDLE handle;
};

namespace {

// A file on a file system, as opposed to a device or a pipe.
bool IsRegularFile(HANDLE handle) {
    if (GetFileType(handle) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handle, &info) != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

OutputFile* OpenOutputFile(const char* path, bool* created) {
    *created = false;
    if (path == nullptr) return nullptr;
    // Opened for reading too where the file allows it, so that a resumed
    // download can read back the bytes it keeps.
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        *created = true;
    } else if (GetLastError() == ERROR_FILE_EXISTS) {
        handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        // Not readable by this user, or open elsewhere without read sharing:
        // for writing only, as before.
        const DWORD refused = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (refused == ERROR_ACCESS_DENIED || refused == ERROR_SHARING_VIOLATION)
            handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // A device (NUL, COM1) opens as "new" every time; it was there before.
    if (*created && !IsRegularFile(handle)) *created = false;
    auto* file = new (std::nothrow) OutputFile{handle};
    if (file == nullptr) {
        CloseHandle(handle);
        if (*created) DeleteFileA(path);
        *created = false;
    }
    return file;
}

std::uint64_t OutputFileAllocated(OutputFile* file) {
    // The clusters the file takes, fewer than its size says when it is sparse.
    FILE_STANDARD_INFO info;
    if (file == nullptr || !IsRegularFile(file->handle) ||
        !GetFileInformationByHandleEx(file->handle, FileStandardInfo, &info, sizeof info))
        return 0;
    return static_cast<std::uint64_t>(info.AllocationSize.QuadPart);
}

bool OutputFileFreeSpace(OutputFile* file, std::uint64_t* freeBytes) {
    // The open file's final path names the volume that really holds it,
    // also behind a symbolic link or a junction. A pipe or a device (NUL,
    // COM1) takes its bytes elsewhere: there is no free space to judge.
    if (file == nullptr || !IsRegularFile(file->handle)) return false;
    char path[MAX_PATH * 2];
    DWORD length = GetFinalPathNameByHandleA(file->handle, path, sizeof path, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= sizeof path) return false;
    // "\\?\C:\dir\file" or "\\?\UNC\server\share\file": the plain form names
    // the same folder to every version of GetDiskFreeSpaceExA.
    std::string name(path, length);
    if (name.rfind("\\\\?\\UNC\\", 0) == 0)
        name = "\\\\" + name.substr(8);
    else if (name.rfind("\\\\?\\", 0) == 0)
        name = name.substr(4);
    return FreeDiskSpace(name.c_str(), freeBytes);
}

bool TruncateOutputFile(OutputFile* file) {
    if (file == nullptr) return false;
    if (!IsRegularFile(file->handle)) return true;
    LARGE_INTEGER start{};
    return SetFilePointerEx(file->handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(file->handle);
}

OutputFile* AdoptOutputFile(std::intptr_t descriptor) {
    HANDLE source = reinterpret_cast<HANDLE>(descriptor);
    if (source == nullptr || source == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE handle = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &handle, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    auto* file = new (std::nothrow) OutputFile{handle};
    if (file == nullptr) CloseHandle(handle);
    return file;
}

bool OutputFileHolds(OutputFile* file, std::uint64_t length) {
    if (file == nullptr) return false;
    if (!IsRegularFile(file->handle)) return length == 0;
    LARGE_INTEGER size{};
    return GetFileSizeEx(file->handle, &size) && length <= static_cast<std::uint64_t>(size.QuadPart);
}

bool OutputFilePosition(OutputFile* file, std::uint64_t* position) {
    if (file == nullptr || !IsRegularFile(file->handle)) return false;
    LARGE_INTEGER none{}, at{};
    if (!SetFilePointerEx(file->handle, none, &at, FILE_CURRENT)) return false;
    *position = static_cast<std::uint64_t>(at.QuadPart);
    return true;
}

bool ReadOutputFileAt(OutputFile* file, std::uint64_t at, void* data, std::size_t length) {
    if (file == nullptr || !IsRegularFile(file->handle)) return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file->handle, &size) || at > static_cast<std::uint64_t>(size.QuadPart) ||
        length > static_cast<std::uint64_t>(size.QuadPart) - at)
        return false;
    // A read at a given offset moves the file pointer of a handle opened
    // without FILE_FLAG_OVERLAPPED: it is put back where it was.
    LARGE_INTEGER none{}, before{};
    if (!SetFilePointerEx(file->handle, none, &before, FILE_CURRENT)) return false;
    auto* bytes = static_cast<std::uint8_t*>(data);
    bool read = true;
    while (read && length > 0) {
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD piece = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        DWORD got = 0;
        // Fails with ERROR_ACCESS_DENIED on a handle not open for reading.
        read = ReadFile(file->handle, bytes, piece, &got, &where) != 0 && got != 0;
        bytes += got;
        at += got;
        length -= got;
    }
    return SetFilePointerEx(file->handle, before, nullptr, FILE_BEGIN) && read;
}

bool KeepOutputFilePrefix(OutputFile* file, std::uint64_t length) {
    if (file == nullptr) return false;
    if (!IsRegularFile(file->handle)) return length == 0;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file->handle, &size) || length > static_cast<std::uint64_t>(size.QuadPart)) return false;
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(file->handle, position, nullptr, FILE_BEGIN)) return false;
    return length == static_cast<std::uint64_t>(size.QuadPart) || SetEndOfFile(file->handle);
}

namespace {

WriteResult WriteFailure(DWORD error) {
    // NTFS reports a used-up disk quota as a full disk, too.
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == ERROR_NOT_ENOUGH_QUOTA
               ? WriteResult::kNoSpace
               : WriteResult::kFailed;
}

}  // namespace

WriteResult AppendToOutputFile(OutputFile* file, const void* data, std::size_t length) {
    if (file == nullptr) return WriteResult::kFailed;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        DWORD piece = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(file->handle, bytes, piece, &written, nullptr)) return WriteFailure(GetLastError());
        if (written == 0) return WriteResult::kFailed;
        bytes += written;
        length -= written;
    }
    return WriteResult::kOk;
}

WriteResult CloseOutputFile(OutputFile* file) {
    if (file == nullptr) return WriteResult::kFailed;
    // The file systems of Windows take the space for every byte at WriteFile,
    // so a full disk has shown there already; what the cache still holds is
    // written later and its failure no longer reaches this handle.
    bool closed = CloseHandle(file->handle) != 0;
    DWORD error = closed ? ERROR_SUCCESS : GetLastError();
    delete file;
    return closed ? WriteResult::kOk : WriteFailure(error);
}

bool RemoveFile(const char* path) { return path != nullptr && DeleteFileA(path) != 0; }

bool StateFilePath(const char* name, std::string* path, bool) {
    if (name == nullptr || *name == '\0' || std::strpbrk(name, "\\/:") != nullptr) return false;
    char temp[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof temp, temp);
    if (n == 0 || n > MAX_PATH) return false;
    const std::string dir = std::string(temp) + "vkt-state";
    if (!MakeDirectory(dir.c_str())) return false;
    *path = dir + "\\" + name;
    return true;
}

bool ReadStateFile(const char* path, void* data, std::size_t size, std::size_t* length) {
    *length = 0;
    // A link or junction at the name is opened as itself, and refused.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = IsRegularFile(file) && GetFileInformationByHandle(file, &info) &&
              (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    auto* bytes = static_cast<char*>(data);
    while (ok && *length < size) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - *length, 1u << 20));
        if (!ReadFile(file, bytes + *length, want, &got, nullptr)) ok = false;
        if (!ok || got == 0) break;
        *length += got;
    }
    CloseHandle(file);
    return ok;
}

bool ReplaceStateFile(const char* path, const void* data, std::size_t length) {
    static std::atomic<unsigned> serial{0};
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%lu-%u.new", static_cast<unsigned long>(GetCurrentProcessId()),
                  serial.fetch_add(1));
    const std::string temporary = std::string(path) + suffix;
    HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, data, static_cast<DWORD>(length), &written, nullptr) && written == length;
    ok = CloseHandle(file) && ok;
    ok = ok && MoveFileExA(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING) != 0;
    if (!ok) DeleteFileA(temporary.c_str());
    return ok;
}

namespace {

// The second of the wall clock at which the tick count (which also counts
// sleep and hibernation) read 0; setting the date moves it.
std::uint64_t BootSecond() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t wallMs = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) / 10000;
    return (wallMs - GetTickCount64()) / 1000;
}

// How far the boot's second may seem to move between two readings.
constexpr std::uint64_t kBootSecondSlack = 60;

}  // namespace

std::uint64_t BootIdentity() { return BootSecond(); }

bool IsThisBoot(std::uint64_t identity) {
    const std::uint64_t now = BootSecond();
    return (now > identity ? now - identity : identity - now) <= kBootSecondSlack;
}

bool FixedDownloadFolder(char* out, std::size_t size) {
    static constexpr char kFolder[] = "C:\\QuendixDownload";
    if (out == nullptr || size < sizeof kFolder) return false;
    std::memcpy(out, kFolder, sizeof kFolder);
    return true;
}

// ---- Waits with a deadline and a cancel on I/O calls ---------------------------

namespace win32 {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a wait looks at a cancel that it could not make an event for.
constexpr DWORD kCancelPollMs = 50;

// The time-out of a wait that ends at `deadline`, rounded up, so that a wait
// that times out has reached the deadline (or was cut to fit a DWORD).
DWORD MillisecondsUntil(SteadyClock::time_point deadline) {
    if (deadline == kNoDeadline) return INFINITE;
    const SteadyClock::time_point now = SteadyClock::now();
    if (deadline <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

// An event that `cancel`'s Set sets, registered with it. `event` stays null
// when no cancel is given, when the cancel is set already (*alreadySet) or
// when no event could be made (the wait then looks at the cancel itself).
class CancelEvent {
public:
    explicit CancelEvent(TransferCancel* cancel) : cancel_(cancel) {
        if (cancel_ == nullptr) return;
        if (cancel_->IsSet()) {
            alreadySet_ = true;
            return;
        }
        event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (event_ == nullptr) return;
        HANDLE event = event_;
        if (cancel_->Watch([event] { SetEvent(event); })) {
            watching_ = true;
        } else {
            alreadySet_ = true;
        }
    }
    ~CancelEvent() {
        // Unwatch waits for a Set that is setting the event, so the event is
        // closed only when nobody can set it any more.
        if (watching_) cancel_->Unwatch();
        if (event_ != nullptr) CloseHandle(event_);
    }
    CancelEvent(const CancelEvent&) = delete;
    CancelEvent& operator=(const CancelEvent&) = delete;

    bool AlreadySet() const { return alreadySet_; }
    // The event to wait on, null when there is none.
    HANDLE Event() const { return watching_ ? event_ : nullptr; }
    bool Polled() const { return cancel_ != nullptr && !watching_ && !alreadySet_; }
    bool IsSet() const { return cancel_ != nullptr && cancel_->IsSet(); }

private:
    TransferCancel* cancel_;
    HANDLE event_ = nullptr;
    bool watching_ = false;
    bool alreadySet_ = false;
};

// Waits on `object` until it is signalled, the deadline passes or the cancel
// is set: kDone, kTimedOut, kCancelled; kFailed (with *error) when the wait
// itself fails.
TransferStatus WaitOn(HANDLE object, const CancelEvent& cancel, SteadyClock::time_point deadline, DWORD* error) {
    for (;;) {
        HANDLE objects[2] = {object, cancel.Event()};
        const DWORD count = objects[1] != nullptr ? 2 : 1;
        DWORD timeout = MillisecondsUntil(deadline);
        if (cancel.Polled()) timeout = std::min(timeout, kCancelPollMs);
        const DWORD wait = WaitForMultipleObjects(count, objects, FALSE, timeout);
        if (wait == WAIT_OBJECT_0) return TransferStatus::kDone;
        if (wait == WAIT_OBJECT_0 + 1) return TransferStatus::kCancelled;
        if (wait != WAIT_TIMEOUT) {
            *error = GetLastError();
            return TransferStatus::kFailed;
        }
        if (cancel.IsSet()) return TransferStatus::kCancelled;
        if (deadline != kNoDeadline && SteadyClock::now() >= deadline) return TransferStatus::kTimedOut;
    }
}

// What a call that was (or was not) being cancelled for `reason` ended with.
IoOutcome Ended(IoOutcome outcome, TransferStatus reason) {
    if (outcome.status != TransferStatus::kDone &&
        (reason == TransferStatus::kTimedOut || reason == TransferStatus::kCancelled))
        outcome.status = reason;
    return outcome;
}

}  // namespace

IoOutcome WaitForOverlapped(HANDLE handle, OVERLAPPED* overlapped, SteadyClock::time_point deadline,
                            TransferCancel* cancel) {
    const CancelEvent cancelEvent(cancel);
    TransferStatus reason = TransferStatus::kCancelled;
    DWORD waitError = 0;
    if (!cancelEvent.AlreadySet()) reason = WaitOn(overlapped->hEvent, cancelEvent, deadline, &waitError);
    // On the deadline, the cancel or a wait that failed, the operation is
    // cancelled; CancelIoEx finds nothing when it completed in between.
    if (reason != TransferStatus::kDone) CancelIoEx(handle, overlapped);
    // The system lets go of the OVERLAPPED and the buffers only when the
    // operation has completed, cancelled or not.
    IoOutcome outcome;
    if (GetOverlappedResult(handle, overlapped, &outcome.bytes, TRUE)) {
        outcome.status = TransferStatus::kDone;
    } else {
        outcome.error = GetLastError();
        outcome.status = TransferStatus::kFailed;
    }
    if (reason == TransferStatus::kFailed && outcome.status == TransferStatus::kFailed && outcome.error == 0)
        outcome.error = waitError;
    return Ended(outcome, reason);
}

namespace {

// What the watcher of a synchronous call shares with the calling thread, on
// the calling thread's stack: the caller waits for the watcher's end before
// it returns.
struct SyncWatch {
    HANDLE caller;  // the calling thread, with THREAD_TERMINATE access
    HANDLE done;    // set by the caller when the call has returned
    const CancelEvent* cancel;
    SteadyClock::time_point deadline;
    TransferStatus reason;  // written by the watcher, read after its end
};

DWORD WINAPI WatchSynchronousCall(LPVOID raw) {
    auto* watch = static_cast<SyncWatch*>(raw);
    DWORD ignored = 0;
    TransferStatus reason = WaitOn(watch->done, *watch->cancel, watch->deadline, &ignored);
    if (reason == TransferStatus::kDone) return 0;
    if (reason == TransferStatus::kFailed) reason = TransferStatus::kTimedOut;  // cannot wait: end the call
    watch->reason = reason;
    // The call may not have reached the driver yet when the first cancel
    // comes, so the cancel is repeated until the call has returned. The
    // caller makes no other call before this thread has ended, so no other
    // I/O of that thread is cancelled.
    do {
        CancelSynchronousIo(watch->caller);
    } while (WaitForSingleObject(watch->done, 20) == WAIT_TIMEOUT);
    return 0;
}

IoOutcome SystemFailure() {
    IoOutcome outcome;
    outcome.status = TransferStatus::kFailed;
    outcome.error = GetLastError();
    return outcome;
}

}  // namespace

IoOutcome RunSynchronousIo(const std::function<IoOutcome()>& call, SteadyClock::time_point deadline,
                           TransferCancel* cancel) {
    if (cancel != nullptr && cancel->IsSet()) return IoOutcome{TransferStatus::kCancelled, ERROR_OPERATION_ABORTED, 0};
    if (deadline == kNoDeadline && cancel == nullptr) return call();

    const CancelEvent cancelEvent(cancel);
    if (cancelEvent.AlreadySet()) return IoOutcome{TransferStatus::kCancelled, ERROR_OPERATION_ABORTED, 0};
    SyncWatch watch{nullptr, nullptr, &cancelEvent, deadline, TransferStatus::kDone};
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &watch.caller,
                         THREAD_TERMINATE, FALSE, 0))
        return SystemFailure();
    watch.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE watcher = watch.done != nullptr ? CreateThread(nullptr, 0, WatchSynchronousCall, &watch, 0, nullptr) : nullptr;
    if (watcher == nullptr) {
        const IoOutcome failure = SystemFailure();
        if (watch.done != nullptr) CloseHandle(watch.done);
        CloseHandle(watch.caller);
        return failure;
    }
    const IoOutcome outcome = call();
    SetEvent(watch.done);
    WaitForSingleObject(watcher, INFINITE);
    CloseHandle(watcher);
    CloseHandle(watch.done);
    CloseHandle(watch.caller);
    return Ended(outcome, watch.reason);
}

}  // namespace win32

}  // namespace vkt::platform
