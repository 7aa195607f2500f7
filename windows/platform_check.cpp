// The Windows backend of the platform layer against the real kernel calls:
// named mutexes and device locks across processes (also when their holder
// dies), the start watcher kept from running by another process's mutex,
// files (also one that another process holds), folders and free space, and
// device objects that are not there, and the waits with a deadline and a
// cancel on I/O that never completes by itself (a named pipe nobody writes).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "check.h"
#include "holder.h"
#include "logger/library_state.h"
#include "logger/record_state_model.h"
#include "platform/platform.h"
#include "platform/transfer_win32.h"

namespace platform = vkt::platform;

namespace {

std::chrono::steady_clock::time_point Within(int milliseconds) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

// The system clock, except that the first sleep of a library thread and the
// end of one both wake the main thread, which waits for whichever comes first.
// A sleeping start watcher has got past its named mutex; it then stays asleep.
class WatchingClock final : public platform::Clock {
public:
    WatchingClock() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    std::uint64_t NowMilliseconds() override { return GetTickCount64(); }
    void SleepMilliseconds(std::uint32_t) override {
        slept_ = true;
        SetEvent(event_);
        Sleep(INFINITE);
    }
    void ThreadEnded() override { SetEvent(event_); }
    void Wait() { WaitForSingleObject(event_, INFINITE); }
    bool Slept() const { return slept_; }

private:
    HANDLE event_;
    volatile bool slept_ = false;
};

std::string ReadWholeFile(const char* path) {
    std::string text;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(missing)";
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(file);
    return text;
}

bool IsHeldElsewhere(const char* name) {
    HANDLE handle = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (handle == nullptr) return false;
    DWORD wait = WaitForSingleObject(handle, 0);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(handle);
    CloseHandle(handle);
    return wait == WAIT_TIMEOUT;
}

struct Question {
    const char* name;
    bool held;
};

DWORD WINAPI AskOnThread(LPVOID raw) {
    auto* q = static_cast<Question*>(raw);
    q->held = IsHeldElsewhere(q->name);
    return 0;
}

// Asked on a thread of its own: a Win32 mutex is recursive for its owner.
bool HeldForOtherThreads(const char* name) {
    Question question{name, false};
    HANDLE thread = CreateThread(nullptr, 0, AskOnThread, &question, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return question.held;
}

void StartWatcherKeptOutByAnotherProcess() {
    const char* name = "VKT_CalculateLagStart";
    HANDLE holder = vkt::wincheck::StartHolder("hold-named", name);
    CHECK(holder != nullptr);
    if (holder == nullptr) return;

    bool exists = false;
    CHECK(platform::AcquireNamedMutex(name, &exists) == nullptr);
    CHECK(exists);

    WatchingClock clock;
    platform::SetClock(&clock);
    vkt::StartLagStartWatcher();
    clock.Wait();
    CHECK(!clock.Slept());
    CHECK(vkt::recordModel.startPermitted.load() == 1);
    CHECK(vkt::RecordState() == vkt::kStateStopped);
    platform::SetClock(nullptr);

    // The holder dies holding the mutex while we keep the object alive: it
    // is abandoned, and the next watcher takes it.
    HANDLE keep = OpenMutexA(SYNCHRONIZE, FALSE, name);
    CHECK(keep != nullptr);
    vkt::wincheck::KillHolder(holder);
    platform::NamedMutex* mine = platform::AcquireNamedMutex(name, &exists);
    CHECK(mine != nullptr);
    CHECK(!exists);
    CHECK(HeldForOtherThreads(name));
    platform::ReleaseNamedMutex(mine);
    CHECK(!HeldForOtherThreads(name));
    if (keep) CloseHandle(keep);

    mine = platform::AcquireNamedMutex(name, &exists);
    CHECK(mine != nullptr);
    platform::ReleaseNamedMutex(mine);
    bool bad = false;
    CHECK(platform::AcquireNamedMutex("no\\such", &bad) == nullptr);
    CHECK(!bad);
}

void DeviceLockAcrossProcesses() {
    const char* device = "\\\\.\\Ezusb-7";
    const char* mutexName = "VKT_DeviceLock_Ezusb-7";
    HANDLE holder = vkt::wincheck::StartHolder("hold-device", "Ezusb-7");
    CHECK(holder != nullptr);
    if (holder == nullptr) return;
    CHECK(IsHeldElsewhere(mutexName));
    platform::SharedLock* lock = platform::OpenDeviceLock(device);
    CHECK(lock != nullptr);
    CHECK(platform::DeviceLockIsCurrent(lock, device));
    // Held elsewhere: the wait ends, and not before its deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    CHECK(!platform::LockShared(lock, deadline));
    CHECK(std::chrono::steady_clock::now() >= deadline);
    vkt::wincheck::KillHolder(holder);
    CHECK(platform::LockShared(lock, Within(5000)));  // abandoned by the dead holder: ours
    CHECK(HeldForOtherThreads(mutexName));
    platform::UnlockShared(lock);
    CHECK(platform::LockShared(lock, std::chrono::steady_clock::now()));
    platform::UnlockShared(lock);
    platform::CloseSharedLock(lock);
    CHECK(!IsHeldElsewhere(mutexName));
    const char* refused[] = {"Ezusb-0", "\\\\.\\", "\\\\.\\a\\b", nullptr};
    for (const char* path : refused) CHECK(platform::OpenDeviceLock(path) == nullptr);
}

void Mutexes() {
    platform::Mutex* m = platform::NewMutex();
    CHECK(m != nullptr);
    platform::LockMutex(m);
    platform::LockMutex(m);  // recursive
    platform::UnlockMutex(m);
    platform::UnlockMutex(m);
    platform::DeleteMutex(m);
}

void Files() {
    const char* log = "platform_check.log";
    DeleteFileA(log);
    CHECK(platform::AppendLockedToFile(log, [] { return std::string("one\n"); }, 100) ==
          platform::AppendResult::kWritten);
    platform::AppendLockedToFile(log, [] { return std::string("two\nthree"); }, 100);
    CHECK(ReadWholeFile(log) == "one\r\ntwo\r\nthree");

    // Another program holding the file, opened without sharing or with its
    // range locked, keeps a line out for the wait at most (generous here
    // for a loaded machine), not until it lets go; then lines go in again.
    for (const char* mode : {"hold-file-unshared", "hold-file-range"}) {
        HANDLE holder = vkt::wincheck::StartHolder(mode, log);
        CHECK(holder != nullptr);
        if (holder == nullptr) continue;
        bool composed = false;
        const auto start = std::chrono::steady_clock::now();
        const platform::AppendResult held = platform::AppendLockedToFile(
            log,
            [&composed] {
                composed = true;
                return std::string("held\n");
            },
            100);
        const auto waited = std::chrono::steady_clock::now() - start;
        CHECK(held == platform::AppendResult::kBusy);
        CHECK(!composed);
        CHECK(waited < std::chrono::seconds(5));
        vkt::wincheck::KillHolder(holder);
        CHECK(platform::AppendLockedToFile(log, [] { return std::string("\nfree"); }, 100) ==
              platform::AppendResult::kWritten);
    }
    CHECK(ReadWholeFile(log) == "one\r\ntwo\r\nthree\r\nfree\r\nfree");
    DeleteFileA(log);

    // A new file is created; an existing one is opened as it is, and emptied
    // only on request; a device is no file to measure or empty.
    const char* out = "platform_check.out";
    DeleteFileA(out);
    bool created = false;
    platform::OutputFile* file = platform::OpenOutputFile(out, &created);
    CHECK(file != nullptr && created);
    CHECK(platform::AppendToOutputFile(file, "abc\n", 4) == platform::WriteResult::kOk);
    CHECK(platform::AppendToOutputFile(file, "de", 2) == platform::WriteResult::kOk);
    CHECK(platform::CloseOutputFile(file) == platform::WriteResult::kOk);
    CHECK(ReadWholeFile(out) == "abc\nde");  // binary: no CR added
    file = platform::OpenOutputFile(out, &created);
    CHECK(file != nullptr && !created);
    std::uint64_t free = 0;
    CHECK(platform::OutputFileFreeSpace(file, &free) && free > 0);
    CHECK(platform::CloseOutputFile(file) == platform::WriteResult::kOk);
    CHECK(ReadWholeFile(out) == "abc\nde");  // untouched
    file = platform::OpenOutputFile(out, &created);
    CHECK(platform::TruncateOutputFile(file));
    CHECK(platform::OutputFileAllocated(file) == 0);
    {
        const std::string block(65536, 'b');
        CHECK(platform::AppendToOutputFile(file, block.data(), block.size()) == platform::WriteResult::kOk);
        CHECK(platform::OutputFileAllocated(file) >= block.size());  // the clusters it takes
        CHECK(platform::TruncateOutputFile(file));
    }
    CHECK(platform::AppendToOutputFile(file, "xy", 2) == platform::WriteResult::kOk);
    CHECK(platform::CloseOutputFile(file) == platform::WriteResult::kOk);
    CHECK(ReadWholeFile(out) == "xy");
    // Kept up to an offset and continued there; more than it holds is refused.
    file = platform::OpenOutputFile(out, &created);
    CHECK(platform::OutputFileHolds(file, 2) && !platform::OutputFileHolds(file, 3));
    CHECK(!platform::KeepOutputFilePrefix(file, 3));
    CHECK(platform::KeepOutputFilePrefix(file, 1));
    CHECK(platform::AppendToOutputFile(file, "q", 1) == platform::WriteResult::kOk);
    CHECK(platform::CloseOutputFile(file) == platform::WriteResult::kOk);
    CHECK(ReadWholeFile(out) == "xq");
    // A caller's open HANDLE: written from its position through a duplicate,
    // and still the caller's to use and close afterwards.
    {
        HANDLE own = CreateFileA(out, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        CHECK(own != INVALID_HANDLE_VALUE);
        CHECK(SetFilePointer(own, 0, nullptr, FILE_END) == 2);
        file = platform::AdoptOutputFile(reinterpret_cast<std::intptr_t>(own));
        CHECK(file != nullptr);
        CHECK(platform::AppendToOutputFile(file, "rs", 2) == platform::WriteResult::kOk);
        CHECK(platform::CloseOutputFile(file) == platform::WriteResult::kOk);
        DWORD written = 0;
        CHECK(WriteFile(own, "t", 1, &written, nullptr) && written == 1);
        CloseHandle(own);
        CHECK(ReadWholeFile(out) == "xqrst");
        CHECK(platform::AdoptOutputFile(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) == nullptr);
    }
    CHECK(platform::MakeDirectory(".") == true);
    CHECK(platform::MakeDirectory(out) == false);  // a file of that name
    CHECK(platform::RemoveFile(out));
    CHECK(!platform::RemoveFile(out));
    CHECK(platform::OpenOutputFile("no-such-folder\\x.bin", &created) == nullptr && !created);
    CHECK(platform::OpenOutputFile(".", &created) == nullptr);  // a folder
    file = platform::OpenOutputFile("NUL", &created);
    CHECK(file != nullptr && !created);
    CHECK(platform::OutputFileAllocated(file) == 0);
    CHECK(platform::TruncateOutputFile(file));
    CHECK(platform::AppendToOutputFile(file, "z", 1) == platform::WriteResult::kOk);
    CHECK(platform::CloseOutputFile(file) == platform::WriteResult::kOk);

    char folder[64];
    CHECK(platform::FixedDownloadFolder(folder, sizeof folder));
    CHECK(std::strcmp(folder, "C:\\QuendixDownload") == 0);
    CHECK(!platform::FixedDownloadFolder(folder, 5));
}

// ---- Waits on I/O with a deadline and a cancel ------------------------------------
//
// A named pipe whose server end writes only when told to: a read on its
// client end waits until then, as a transfer to a logger that does not answer.

struct SilentPipe {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    ~SilentPipe() {
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    }
    bool Write(const char* text) const {
        DWORD written = 0;
        const DWORD length = static_cast<DWORD>(std::strlen(text));
        return WriteFile(server, text, length, &written, nullptr) && written == length;
    }
};

// `overlapped`: the client end opened for overlapped I/O.
void OpenSilentPipe(SilentPipe* pipe, bool overlapped) {
    static int serial = 0;
    char name[96];
    std::snprintf(name, sizeof name, "\\\\.\\pipe\\vkt_platform_check_%lu_%d", GetCurrentProcessId(), ++serial);
    pipe->server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096,
                                    4096, 0, nullptr);
    pipe->client = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

using Status = platform::TransferStatus;

// One read of the client end, overlapped (WaitForOverlapped) or not
// (RunSynchronousIo), with `deadline` and `cancel`.
platform::win32::IoOutcome ReadWithLimit(const SilentPipe& pipe, bool overlapped, char* buffer, DWORD length,
                                         std::chrono::steady_clock::time_point deadline,
                                         platform::TransferCancel* cancel) {
    if (!overlapped) {
        return platform::win32::RunSynchronousIo(
            [&] {
                DWORD got = 0;
                if (ReadFile(pipe.client, buffer, length, &got, nullptr))
                    return platform::win32::IoOutcome{Status::kDone, 0, got};
                return platform::win32::IoOutcome{Status::kFailed, GetLastError(), 0};
            },
            deadline, cancel);
    }
    OVERLAPPED call{};
    call.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    platform::win32::IoOutcome outcome;
    DWORD got = 0;
    if (ReadFile(pipe.client, buffer, length, &got, &call)) {
        GetOverlappedResult(pipe.client, &call, &got, FALSE);
        outcome = platform::win32::IoOutcome{Status::kDone, 0, got};
    } else if (GetLastError() == ERROR_IO_PENDING) {
        outcome = platform::win32::WaitForOverlapped(pipe.client, &call, deadline, cancel);
    } else {
        outcome = platform::win32::IoOutcome{Status::kFailed, GetLastError(), 0};
    }
    CloseHandle(call.hEvent);
    return outcome;
}

void WaitsOnIo(bool overlapped) {
    enum class Cause { kNone, kDeadline, kCancelLater, kCancelBefore, kAnswerLater, kAnswerBefore };
    struct Case {
        const char* name;
        Cause cause;
        Status status;
        const char* answer;  // what the read gets
    };
    const Case cases[] = {
        {"deadline", Cause::kDeadline, Status::kTimedOut, ""},
        {"cancel from another thread", Cause::kCancelLater, Status::kCancelled, ""},
        {"cancel set already", Cause::kCancelBefore, Status::kCancelled, ""},
        {"answer during the wait", Cause::kAnswerLater, Status::kDone, "later"},
        {"answer before the wait", Cause::kAnswerBefore, Status::kDone, "before"},
    };
    constexpr int kDeadlineMs = 300;
    constexpr double kRoom = 5.0;  // seconds, for a loaded machine
    for (const Case& c : cases) {
        std::printf("wait on %s I/O: %s\n", overlapped ? "overlapped" : "synchronous", c.name);
        std::fflush(stdout);
        SilentPipe pipe;
        OpenSilentPipe(&pipe, overlapped);
        CHECK(pipe.server != INVALID_HANDLE_VALUE && pipe.client != INVALID_HANDLE_VALUE);
        if (pipe.server == INVALID_HANDLE_VALUE || pipe.client == INVALID_HANDLE_VALUE) continue;

        platform::TransferCancel cancel;
        const auto start = std::chrono::steady_clock::now();
        auto deadline = c.cause == Cause::kDeadline ? start + std::chrono::milliseconds(kDeadlineMs)
                                                    : start + std::chrono::seconds(60);
        if (c.cause == Cause::kCancelBefore) cancel.Set();
        if (c.cause == Cause::kAnswerBefore) CHECK(pipe.Write(c.answer));
        std::chrono::steady_clock::time_point setAt{};
        std::thread other([&] {
            if (c.cause != Cause::kCancelLater && c.cause != Cause::kAnswerLater) return;
            Sleep(200);
            setAt = std::chrono::steady_clock::now();
            if (c.cause == Cause::kCancelLater) cancel.Set();
            else CHECK(pipe.Write(c.answer));
        });
        char buffer[64] = {};
        const platform::win32::IoOutcome outcome = ReadWithLimit(pipe, overlapped, buffer, sizeof buffer, deadline,
                                                                 &cancel);
        const auto end = std::chrono::steady_clock::now();
        other.join();
        CHECK(outcome.status == c.status);
        CHECK(outcome.bytes == std::strlen(c.answer));
        CHECK(std::string(buffer, outcome.bytes) == c.answer);
        if (c.status == Status::kTimedOut || c.status == Status::kCancelled) CHECK(outcome.error == ERROR_OPERATION_ABORTED);
        const double took = std::chrono::duration<double>(end - start).count();
        switch (c.cause) {
            case Cause::kDeadline:
                CHECK(end >= deadline);
                CHECK(took < kDeadlineMs / 1000.0 + kRoom);
                break;
            case Cause::kCancelLater:
                CHECK(std::chrono::duration<double>(end - setAt).count() < 2.0);
                break;
            case Cause::kCancelBefore:
            case Cause::kAnswerBefore:
                CHECK(took < 2.0);
                break;
            default:
                CHECK(took < kRoom);
                break;
        }

        // Nothing of the cancelled read is left behind: the next read on the
        // same handle gets its own answer, in full.
        if (c.status != Status::kDone) {
            CHECK(pipe.Write("next"));
            char again[64] = {};
            const platform::win32::IoOutcome next = ReadWithLimit(pipe, overlapped, again, sizeof again,
                                                                  std::chrono::steady_clock::now() +
                                                                      std::chrono::seconds(10),
                                                                  nullptr);
            CHECK(next.status == Status::kDone);
            CHECK(std::string(again, next.bytes) == "next");
        }
    }

    // Without a deadline and a cancel, the synchronous call runs on its own.
    if (!overlapped) {
        SilentPipe pipe;
        OpenSilentPipe(&pipe, false);
        CHECK(pipe.Write("plain"));
        char buffer[16] = {};
        const auto outcome = ReadWithLimit(pipe, false, buffer, sizeof buffer, platform::kNoDeadline, nullptr);
        CHECK(outcome.status == Status::kDone && std::string(buffer, outcome.bytes) == "plain");
    }
}

void Devices() {
    // No EZ-USB driver here: its device objects cannot be opened.
    CHECK(platform::OpenDevice("\\\\.\\Ezusb-0") == platform::kInvalidDevice);
    std::uint32_t returned = 7;
    unsigned char pipe[4] = {1, 0, 0, 0};
    CHECK(platform::DeviceControl(platform::kInvalidDevice, 0x22204E, pipe, 4, nullptr, 0, &returned) ==
          platform::ControlResult::kDeviceGone);
    CHECK(returned == 0);
    platform::CloseDevice(platform::kInvalidDevice);
    platform::CloseDevice(platform::kNoDevice);

    // A device that is there but knows nothing of the driver's codes refuses
    // the call; it is not taken for gone.
    platform::DeviceHandle nul = platform::OpenDevice("\\\\.\\NUL");
    CHECK(nul != platform::kInvalidDevice);
    if (nul != platform::kInvalidDevice) {
        unsigned char data[8] = {};
        for (int i = 0; i < 2; ++i)
            CHECK(platform::DeviceControl(nul, 0x22204E, pipe, 4, data, sizeof data, &returned) ==
                  platform::ControlResult::kFailed);
        // The same as a transfer with a deadline and a cancel: refused, not
        // gone, and at once.
        platform::TransferCancel cancel;
        const auto start = std::chrono::steady_clock::now();
        const platform::TransferResult refused =
            platform::DeviceTransfer(nul, 0x22204E, pipe, 4, data, sizeof data, Within(10000), &cancel);
        CHECK(refused.status == platform::TransferStatus::kFailed && refused.bytes == 0);
        CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
        cancel.Set();
        CHECK(platform::DeviceTransfer(nul, 0x22204E, pipe, 4, data, sizeof data, Within(10000), &cancel).status !=
              platform::TransferStatus::kDone);
        platform::CloseDevice(nul);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "hold-named") == 0) {
        bool exists = false;
        if (platform::AcquireNamedMutex(argv[2], &exists) == nullptr) return 2;
        vkt::wincheck::HoldForever();
    }
    if (argc == 3 && std::strcmp(argv[1], "hold-device") == 0) {
        platform::SharedLock* lock = platform::OpenDeviceLock((std::string("\\\\.\\") + argv[2]).c_str());
        if (lock == nullptr) return 2;
        if (!platform::LockShared(lock, Within(5000))) return 3;
        vkt::wincheck::HoldForever();
    }
    if (argc == 3 && std::strcmp(argv[1], "hold-file-unshared") == 0) {
        HANDLE file = CreateFileA(argv[2], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 2;
        vkt::wincheck::HoldForever();
    }
    if (argc == 3 && std::strcmp(argv[1], "hold-file-range") == 0) {
        HANDLE file = CreateFileA(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED whole{};
        if (file == INVALID_HANDLE_VALUE || !LockFileEx(file, 0, 0, MAXDWORD, MAXDWORD, &whole)) return 2;
        vkt::wincheck::HoldForever();
    }
    StartWatcherKeptOutByAnotherProcess();
    DeviceLockAcrossProcesses();
    Mutexes();
    Files();
    Devices();
    WaitsOnIo(true);
    WaitsOnIo(false);
    return vkt::wincheck::Summary();
}
