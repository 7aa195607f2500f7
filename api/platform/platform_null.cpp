// The null backend: a platform without mutexes, threads or files. (Its build
// carries no device backend either: devices/device_objects.cpp then opens
// nothing.)
// Every operation fails as its contract allows, so the library built on it
// reports "not connected" from every export. It keeps the platform header
// honest: whatever the header declares must be implementable like this.
#include "platform.h"

namespace vkt::platform {

Mutex* NewMutex() { return nullptr; }
void LockMutex(Mutex*) {}
void UnlockMutex(Mutex*) {}
void DeleteMutex(Mutex*) {}

NamedMutex* AcquireNamedMutex(const char*, bool* alreadyExists) {
    *alreadyExists = false;
    return nullptr;
}
void ReleaseNamedMutex(NamedMutex*) {}

SharedLock* OpenDeviceLock(const char*) { return nullptr; }
bool DeviceLockIsCurrent(SharedLock*, const char*) { return false; }
bool LockShared(SharedLock*, std::chrono::steady_clock::time_point) { return true; }
void UnlockShared(SharedLock*) {}
void CloseSharedLock(SharedLock*) {}
void AtFork(void (*)(), void (*)(), void (*)()) {}

bool StartThread(ThreadFunction, void*) { return false; }

namespace {

class NullClock final : public Clock {
public:
    std::uint64_t NowMilliseconds() override { return now_; }
    // Nothing can wait here; time simply moves on.
    void SleepMilliseconds(std::uint32_t milliseconds) override { now_ += milliseconds; }

private:
    std::uint64_t now_ = 0;
};

NullClock& TheNullClock() {
    static NullClock* clock = new NullClock;
    return *clock;
}

Clock* activeClock = nullptr;

}  // namespace

void SetClock(Clock* clock) { activeClock = clock; }
Clock& ActiveClock() { return activeClock ? *activeClock : TheNullClock(); }

LocalTime CurrentLocalTime() { return LocalTime{1970, 1, 1, 4, 0, 0, 0, 0}; }

AppendResult AppendLockedToFile(const char*, const std::function<std::string()>&, std::uint32_t) {
    return AppendResult::kNotOpened;
}

bool MakeDirectory(const char*) { return false; }

struct OutputFile {};
OutputFile* OpenOutputFile(const char*, bool* created) {
    *created = false;
    return nullptr;
}
OutputFile* AdoptOutputFile(std::intptr_t) { return nullptr; }
bool KeepOutputFilePrefix(OutputFile*, std::uint64_t) { return false; }
bool OutputFileHolds(OutputFile*, std::uint64_t) { return false; }
bool OutputFilePosition(OutputFile*, std::uint64_t*) { return false; }
bool ReadOutputFileAt(OutputFile*, std::uint64_t, void*, std::size_t) { return false; }
std::uint64_t OutputFileAllocated(OutputFile*) { return 0; }
bool OutputFileFreeSpace(OutputFile*, std::uint64_t*) { return false; }
bool TruncateOutputFile(OutputFile*) { return false; }
WriteResult AppendToOutputFile(OutputFile*, const void*, std::size_t) { return WriteResult::kFailed; }
WriteResult CloseOutputFile(OutputFile*) { return WriteResult::kFailed; }
bool RemoveFile(const char*) { return false; }

bool StateFilePath(const char*, std::string*, bool) { return false; }
bool ReadStateFile(const char*, void*, std::size_t, std::size_t* length) {
    *length = 0;
    return false;
}
bool ReplaceStateFile(const char*, const void*, std::size_t) { return false; }
std::uint64_t BootIdentity() { return 0; }
bool IsThisBoot(std::uint64_t) { return false; }

bool FixedDownloadFolder(char*, std::size_t) { return false; }

}  // namespace vkt::platform
