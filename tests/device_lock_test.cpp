// The device lock between threads and programs: bounded waits, a holder that
// dies or stops, the lock file made anew, and a fork while the device is in
// use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VKT_API.h"
#include "vktl.h"
#include "chunk_watch.h"
#include "counting_clock.h"
#include "platform/platform.h"
#include "recording_file.h"
#include "sim_logger.h"
#include "transport/device_channel.h"
#include "volumes/fat32_volume.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vkt::CommandLock;
using vkt::DeviceChannel;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A child process that opens a channel, takes the device's command lock and
// keeps it; then stops itself (as Ctrl-Z stops a program) or waits to be
// killed.
class Holder {
public:
    explicit Holder(bool stop) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            DeviceChannel channel;
            char ok = channel.Open() ? 'y' : 'n';
            CommandLock lock(channel);
            if (!lock.Held()) ok = 'n';
            if (write(fds[1], &ok, 1) != 1) _exit(1);
            if (stop) raise(SIGSTOP);
            for (;;) pause();
        }
        close(fds[1]);
        char answer = 0;
        held_ = pid_ > 0 && read(fds[0], &answer, 1) == 1 && answer == 'y';
        close(fds[0]);
    }
    ~Holder() { Kill(); }
    bool Held() const { return held_; }
    // Kills it without letting go of anything, and reaps it.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

class DeviceLockTest : public vkt::test::LoggerTest {
protected:
    void TearDown() override {
        DeviceChannel::SetDeviceLockWaitLimit(0);
        LoggerTest::TearDown();
    }
};

// Another program stopped while it holds the device: the commands of this one
// fail within the wait limit as a failed transfer fails; the plug check still
// sees the device. Once the holder is gone (killed while holding), its turn
// passes and the device works again.
TEST_F(DeviceLockTest, AStoppedHolderMakesCommandsFailWithinTheLimitAndADeadOneLetsGo) {
    Plug(0);
    Holder holder(/*stop=*/true);
    ASSERT_TRUE(holder.Held());
    // The limit holds for a whole call, not for each of its commands.
    DeviceChannel::SetDeviceLockWaitLimit(1500);
    VKT_LogDLL(1);
    int count = -1;
    auto start = Clock::now();
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 1);
    EXPECT_GE(SecondsSince(start), 1.5);
    EXPECT_LT(SecondsSince(start), 2.9);  // not a limit for each command
    // Until the device moves again, later calls of this process wait
    // briefly: each well under the limit.
    char plugged = 0;
    start = Clock::now();
    EXPECT_EQ(VKT_IsDatenloggerPluged(&plugged), 0);
    EXPECT_EQ(plugged, 1);
    EXPECT_LT(SecondsSince(start), 1.5);
    start = Clock::now();
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 1);
    EXPECT_LT(SecondsSince(start), 1.5);
    EXPECT_EQ(ReadLog().find("could not open the lock"), std::string::npos);

    holder.Kill();
    DeviceChannel::SetDeviceLockWaitLimit(10000);
    start = Clock::now();
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_LT(SecondsSince(start), 5.0);
}

// A handle whose logger another program holds throughout the wait says so,
// in its status and in its details, whichever operation it was: not that the
// directory cannot be found or that the logger does not answer.
TEST_F(DeviceLockTest, AHandleTellsThatAnotherProgramHoldsTheLogger) {
    Plug(0);
    Holder holder(/*stop=*/true);
    ASSERT_TRUE(holder.Held());
    DeviceChannel::SetDeviceLockWaitLimit(300);
    vktl_logger* logger = nullptr;
    ASSERT_EQ(vktl_open("Ezusb-0", &logger), VKTL_OK);
    const auto details = [&] {
        char text[256] = {};
        vktl_last_error(logger, text, sizeof text);
        return std::string(text);
    };
    vktl_recording rows[4];
    std::size_t count = 0;
    int more = 0;
    vktl_record_state info {};
    const std::pair<const char*, std::function<vktl_status()>> operations[] = {
        {"recordings", [&] { return vktl_recordings(logger, rows, 4, &count, &more); }},
        {"record_status", [&] { return vktl_record_status(logger, &info); }},
        {"record_start", [&] { return vktl_record_start(logger); }},
    };
    for (const auto& [name, operation] : operations) {
        EXPECT_EQ(operation(), VKTL_BUSY) << name;
        EXPECT_EQ(details(), "its lock stayed taken throughout the wait; try again once the other program is done")
            << name;
    }
    EXPECT_STREQ(vktl_strerror(VKTL_BUSY), "another program keeps the logger busy");
    vktl_close(logger);
}

// The wait limit is kept to the letter: a call on a device that another
// program holds fails no earlier than its limit after it began, whatever
// fraction of a millisecond the steps before the lock's own wait took. Each
// limit is tried a few times, as one try can land on a whole millisecond.
TEST_F(DeviceLockTest, ACallGivesUpNoEarlierThanItsLimit) {
    Plug(0);
    for (const std::uint32_t limit : {1u, 7u, 40u, 250u}) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            DeviceChannel::SetDeviceLockWaitLimit(limit);
            DeviceChannel channel;
            ASSERT_TRUE(channel.Open());
            Holder holder(/*stop=*/false);
            ASSERT_TRUE(holder.Held());
            const auto start = Clock::now();
            {
                CommandLock lock(channel);
                EXPECT_FALSE(lock.Held());
            }
            const auto waited = Clock::now() - start;
            EXPECT_GE(waited, std::chrono::milliseconds(limit)) << "limit " << limit << " ms, attempt " << attempt;
            EXPECT_LT(waited, std::chrono::milliseconds(limit) + std::chrono::seconds(10));
            // A call that gets the device again ends the short waits that
            // follow one that gave up.
            holder.Kill();
            DeviceChannel::SetDeviceLockWaitLimit(10000);
            DeviceChannel next;
            ASSERT_TRUE(next.Open());
            EXPECT_TRUE(CommandLock(next).Held());
        }
    }
    Holder holder(/*stop=*/false);
    ASSERT_TRUE(holder.Held());
    // The platform's wait itself, given a deadline, ends at it, not before.
    vkt::platform::SharedLock* shared = vkt::platform::OpenDeviceLock("\\\\.\\Ezusb-0");
    ASSERT_NE(shared, nullptr);
    for (const auto wait : {std::chrono::microseconds(0), std::chrono::microseconds(1500),
                            std::chrono::microseconds(20400)}) {
        const auto deadline = Clock::now() + wait;
        EXPECT_FALSE(vkt::platform::LockShared(shared, deadline));
        EXPECT_GE(Clock::now(), deadline) << wait.count() << " us";
    }
    vkt::platform::CloseSharedLock(shared);
}

// A thread of this process that holds the device past the limit: the waiting
// command fails, and its turn, given up, does not block the commands after
// the holder lets go.
TEST_F(DeviceLockTest, AWaiterThatGaveUpIsPassedOver) {
    Plug(0);
    std::mutex m;
    std::condition_variable changed;
    bool held = false, release = false;
    std::thread holder([&] {
        DeviceChannel channel;
        channel.Open();
        CommandLock lock(channel);
        std::unique_lock<std::mutex> guard(m);
        held = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> guard(m);
        changed.wait(guard, [&] { return held; });
    }
    DeviceChannel::SetDeviceLockWaitLimit(200);
    int count = -1;
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 1);
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 1);
    {
        std::lock_guard<std::mutex> guard(m);
        release = true;
        changed.notify_all();
    }
    holder.join();
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 0);
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 0);
}

// Questions asked by several programs at once, each through a handle of its
// own, and by this one through the exports: a question holds the logger from
// its frame through the wait to the read of its reply, so every program gets
// its own answer and the one-second waits follow one another.
TEST_F(DeviceLockTest, QuestionsOfSeveralProgramsAtOnceEachGetTheirAnswer) {
    auto& logger = Plug(0);
    logger.controller().SetUsbAddress(0x34);
    constexpr int kOthers = 3;
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int n = 0; n < kOthers; ++n) {
        const pid_t child = fork();
        if (child == 0) {
            // Only plain calls here: the child ends with _exit and its verdict.
            close(ready[0]);
            close(go[1]);
            vktl_logger* handle = nullptr;
            const char opened = vktl_open("Ezusb-0", &handle) == VKTL_OK ? 'y' : 'n';
            if (write(ready[1], &opened, 1) != 1 || opened != 'y') _exit(1);
            char byte = 0;
            if (read(go[0], &byte, 1) != 0) _exit(1);  // the end of the pipe: ask now
            unsigned char address = 0;
            const vktl_status status = vktl_usb_address(handle, &address);
            vktl_close(handle);
            _exit(status != VKTL_OK ? 2 : address != 0x34 ? 3 : 0);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    close(ready[1]);
    close(go[0]);
    for (int n = 0; n < kOthers; ++n) {
        char opened = 0;
        EXPECT_EQ(read(ready[0], &opened, 1), 1);
        EXPECT_EQ(opened, 'y');
    }
    close(ready[0]);
    const auto start = Clock::now();
    close(go[1]);
    unsigned char address = 0;
    EXPECT_EQ(VKT_RecordGetUSBAdr(&address), 0);
    EXPECT_EQ(address, 0x34);
    for (const pid_t child : children) {
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1 open, 2 no answer, 3 a wrong address";
    }
    EXPECT_GE(SecondsSince(start), 1.0 * (kOthers + 1));
    EXPECT_EQ(logger.controller().PendingReplies(), 0u);
}

// The lock file removed (a cleaner of temporary files) after this process
// first used it: the next program makes a new one, and this process, opening
// the device again, uses that one too, so the two still exclude each other.
TEST_F(DeviceLockTest, ARemovedLockFileIsFollowedByOldAndNewUsers) {
    auto& logger = Plug(0);
    char plugged = 0;
    VKT_IsDatenloggerPluged(&plugged);
    const fs::path lockFile = logger.socketPath() + ".lock";
    ASSERT_TRUE(fs::exists(lockFile));
    fs::remove(lockFile);
    Holder holder(/*stop=*/false);
    ASSERT_TRUE(holder.Held());
    ASSERT_TRUE(fs::exists(lockFile));
    DeviceChannel::SetDeviceLockWaitLimit(300);
    int count = -1;
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 1);  // excluded by the holder
    holder.Kill();
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 0);
}

// A lock file that cannot be opened is logged at each open and tried again:
// once it can be made, the device is guarded again.
TEST_F(DeviceLockTest, ALockFileThatCannotBeOpenedIsLoggedAndTriedAgain) {
    auto& logger = Plug(0);
    const fs::path lockFile = logger.socketPath() + ".lock";
    fs::create_directory(lockFile);
    VKT_LogDLL(1);
    int count = -1;
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 0);  // ordered in this process only
    EXPECT_NE(ReadLog().find("\tError  DeviceChannel: could not open the lock of Ezusb-0.\n"), std::string::npos);
    fs::remove(lockFile);
    Holder holder(/*stop=*/false);
    ASSERT_TRUE(holder.Held());
    DeviceChannel::SetDeviceLockWaitLimit(300);
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 1);
    holder.Kill();
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 0);
}

// A holder in a PID namespace of its own (a container, a sandbox) is pid 1
// there: it is told apart from this process's pid 1 all the same, and when
// it is killed holding the device, the device is free at once.
TEST_F(DeviceLockTest, AHolderInAnotherPidNamespaceLetsGoWhenKilled) {
    Plug(0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // The child stays in this namespace; the holder it forks is the new
        // namespace's first process.
        pid_t holder = -1;
        if (unshare(CLONE_NEWPID) == 0) holder = fork();
        if (holder == 0) {
            DeviceChannel channel;
            const bool opened = channel.Open();
            CommandLock lock(channel);
            const pid_t report = opened && lock.Held() && getpid() == 1 ? 1 : 0;
            if (write(fds[1], &report, sizeof report) != sizeof report) _exit(1);
            for (;;) pause();
        }
        // Tells the holder's pid as this namespace sees it, or -1: no
        // namespace could be made here.
        if (write(fds[1], &holder, sizeof holder) != sizeof holder) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    pid_t holder = -1, held = 0;
    const bool told = read(fds[0], &holder, sizeof holder) == sizeof holder;
    if (told && holder > 0 && read(fds[0], &held, sizeof held) != sizeof held) held = 0;
    close(fds[0]);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(told);
    if (holder <= 0) GTEST_SKIP() << "no PID namespace can be made here (unshare: needs CAP_SYS_ADMIN)";
    ASSERT_EQ(held, 1) << "the holder in its namespace did not get the device as pid 1";

    DeviceChannel::SetDeviceLockWaitLimit(300);
    int count = -1;
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 1);  // excluded by the holder
    kill(holder, SIGKILL);
    DeviceChannel::SetDeviceLockWaitLimit(10000);
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 0);
    EXPECT_EQ(count, 0);
}

// The lock file is a name for the kernel's locks and nothing more: another
// program's flock on it, or its contents truncated, rewritten or grown
// while a download runs, change nothing.
TEST_F(DeviceLockTest, WhatIsDoneToTheLockFileDoesNotReachTheDevice) {
    using vkt::sim::Fat32Options;
    using vkt::sim::Fat32Volume;
    using vkt::sim::RecordingPlan;
    constexpr std::uint64_t kSize = 4u << 20;
    auto volume = std::make_shared<Fat32Volume>(Fat32Options{}, std::vector<RecordingPlan>{RecordingPlan::Single(kSize)});
    auto& logger = Plug(0, volume);
    auto& clock = vkt::test::CountingClock::Install();
    int count = -1;
    ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
    const fs::path lockFile = logger.socketPath() + ".lock";
    ASSERT_TRUE(fs::exists(lockFile));

    const int other = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    DeviceChannel::SetDeviceLockWaitLimit(300);
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 0) << "a flock on the lock file held the device";

    // Every command of the download goes on while the file is truncated,
    // filled with other bytes and grown.
    DeviceChannel::SetDeviceLockWaitLimit(10000);
    std::atomic<int> commands{0};
    logger.device().SetCommandHook([&commands, other](const std::uint8_t*) {
        switch (commands.fetch_add(1) % 3) {
            case 0: EXPECT_EQ(ftruncate(other, 0), 0); break;
            case 1: {
                const std::string junk(8192, '\xff');
                EXPECT_EQ(pwrite(other, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
                break;
            }
            default: EXPECT_EQ(ftruncate(other, 1 << 20), 0); break;
        }
    });
    const fs::path target = work() / "download.bin";
    ASSERT_EQ(VKT_DownloadStart(1, target.c_str()), 0);
    ASSERT_TRUE(clock.WaitForThreads(std::chrono::seconds(60))) << "the download did not end";
    logger.device().SetCommandHook(nullptr);
    close(other);
    EXPECT_GT(commands.load(), 3);
    EXPECT_TRUE(vkt::test::HoldsRecording(target, 1, kSize));
}

// The device directory on a file system that is full: the lock file is made
// and used as on any other (no memory is mapped that could fault).
TEST_F(DeviceLockTest, ADeviceDirectoryOnAFullFileSystemIsUsedAsAnyOther) {
    // A mount namespace of this process's own (each test case is a process
    // of its own), with a small tmpfs where the devices are.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace can be made here (needs CAP_SYS_ADMIN)";
    const fs::path dev = root() / "dev";
    fs::create_directories(dev);
    ASSERT_EQ(mount("tmpfs", dev.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << std::strerror(errno);
    auto& logger = Plug(0);
    {
        // Fill it up.
        const int fill = open((dev / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fill, 0);
        const std::string block(4096, 'x');
        while (write(fill, block.data(), block.size()) > 0) {
        }
        close(fill);
    }
    fs::remove(logger.socketPath() + ".lock");
    int count = -1;
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(fs::exists(logger.socketPath() + ".lock"));
    Holder holder(/*stop=*/false);
    ASSERT_TRUE(holder.Held());
    DeviceChannel::SetDeviceLockWaitLimit(300);
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 1);  // still excluded by the holder
}

// fork() while the download worker is inside a command (holding the device)
// : the child lists and downloads on its own; it does not wait for the
// parent's worker, which does not exist there, nor believe a download runs.
TEST_F(DeviceLockTest, AForkedChildUsesTheLibraryWhileTheParentDownloads) {
    using vkt::sim::Fat32Options;
    using vkt::sim::Fat32Volume;
    using vkt::sim::RecordingPlan;
    auto volume = std::make_shared<Fat32Volume>(
        Fat32Options{}, std::vector<RecordingPlan>{RecordingPlan::Single(400000), RecordingPlan::Single(70000)});
    auto& clock = vkt::test::CountingClock::Install();
    auto& logger = Plug(0, volume);
    // Holds the worker's second chunk read (the device lock held) until released.
    vkt::test::ChunkWatch watch(logger.device(), volume->Recordings().at(0).firstSector);
    watch.HoldAt(2);
    const fs::path parentFile = work() / "parent.bin";
    const fs::path childFile = work() / "child.bin";
    ASSERT_EQ(VKT_DownloadStart(1, parentFile.c_str()), 0);
    ASSERT_TRUE(watch.WaitUntilHeld());
    ASSERT_GE(VKT_DownloadGetProgress(), 0);

    const pid_t child = fork();
    if (child == 0) {
        // Only plain calls here: the child ends with _exit and its verdict.
        int result = 0;
        if (VKT_DownloadGetProgress() != -1) result |= 1;
        int count = -1;
        if (VKT_GetNumberOfRecords(&count) != 0 || count != 2) result |= 2;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // ThreadSanitizer cannot run threads started after a fork of a
        // threaded process, and the AddressSanitizer of this compiler does
        // not guard its allocator across fork(): a thread started in the
        // child can wait for ever on an allocator lock that one of the
        // parent's threads held at the fork. The child's own download is
        // left out there.
        _exit(result);
#endif
        if (VKT_DownloadStart(2, childFile.c_str()) != 0) result |= 4;
        struct stat st {};
        bool complete = false;
        for (int i = 0; i < 2000 && !complete; ++i) {
            usleep(10000);
            complete = VKT_DownloadGetProgress() == -1 && stat(childFile.c_str(), &st) == 0 && st.st_size == 70000;
        }
        if (!complete) result |= 8;
        _exit(result);
    }
    ASSERT_GT(child, 0);
    // The parent's worker goes on a little later: the child waits for it on
    // the device, not for ever.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    watch.Release();
    int status = -1;
    pid_t done = 0;
    for (int i = 0; i < 3000 && done == 0; ++i) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the child hung";
    } else {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 download believed running, 2 listing, 4 start, 8 file";
    }
    for (int i = 0; i < 2000 && !(VKT_DownloadGetProgress() == -1 && fs::exists(parentFile) &&
                                   fs::file_size(parentFile) == 400000);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(vkt::test::HoldsRecording(parentFile, 1, 400000));
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(vkt::test::HoldsRecording(childFile, 2, 70000));
#endif
    EXPECT_TRUE(clock.WaitForThreads(std::chrono::seconds(60))) << "the download's worker did not end";
}

}  // namespace
