// Transfers with a deadline and a cancel on the emulator's device objects
// (the socket backend), at the platform layer: Bulk-Only commands driven by
// hand on the pipes, against an emulator that runs as a child process, so
// that a test can hold it (SIGSTOP) or kill it in the middle of a transfer,
// and against one in this process whose command hook holds it inside a call.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "sim_logger.h"
#include "bulk_only_wire.h"

extern char** environ;

namespace {

using namespace vkt;
using platform::TransferCancel;
using platform::TransferResult;
using platform::TransferStatus;
using Steady = std::chrono::steady_clock;

double SecondsSince(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// vkt-logger-sim serving Ezusb-0 in the test's device directory, as a child
// process.
class ChildEmulator {
public:
    bool Start() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const std::string dir = std::getenv("EZUSB_DEVICE_DIR");
        std::string program = VKT_LOGGER_SIM, dirFlag = "--dir", slot = "--slot", zero = "0";
        char* argv[] = {program.data(), dirFlag.data(), const_cast<char*>(dir.c_str()), slot.data(), zero.data(),
                        nullptr};
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        output_ = fds[0];
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        // Its "ready" line, within a bound for a sanitizer build on a busy machine.
        std::string line;
        const auto until = Steady::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos && Steady::now() < until) {
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c[256];
            const ssize_t n = read(output_, c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<std::size_t>(n));
        }
        return line.find("ready") != std::string::npos;
    }
    ~ChildEmulator() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
    }
    // Holds it (as Ctrl-Z does) and waits until it is held.
    void Hold() {
        kill(pid_, SIGSTOP);
        int status = 0;
        waitpid(pid_, &status, WUNTRACED);
    }
    void Resume() { kill(pid_, SIGCONT); }
    void Kill() { kill(pid_, SIGKILL); }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

constexpr std::uint32_t kPipeOut = 0, kPipeIn = 1;
constexpr std::uint32_t kSector = 512;

TransferResult Bulk(platform::DeviceHandle device, std::uint32_t pipe, void* buffer, std::uint32_t length,
                    Steady::time_point deadline = platform::kNoDeadline, TransferCancel* cancel = nullptr) {
    const std::uint8_t record[4] = {static_cast<std::uint8_t>(pipe), 0, 0, 0};
    return platform::DeviceTransfer(device, platform::kIoctlBulkTransfer, record, sizeof record, buffer, length,
                                    deadline, cancel);
}

// One READ(10) of sector `lba` through the three phases, without limits: the
// sector, or an empty vector when a phase failed or the status wrapper is not
// a good one of this command.
std::vector<std::uint8_t> ReadSector(platform::DeviceHandle device, std::uint32_t tag, std::uint32_t lba) {
    auto cbw = test::Read10Wrapper(lba, tag);
    TransferResult r = Bulk(device, kPipeOut, cbw.data(), cbw.size());
    if (r.status != TransferStatus::kDone || r.bytes != cbw.size()) return {};
    std::vector<std::uint8_t> sector(kSector, 0xEE);
    r = Bulk(device, kPipeIn, sector.data(), kSector);
    if (r.status != TransferStatus::kDone || r.bytes != kSector) return {};
    std::uint8_t csw[13] = {};
    r = Bulk(device, kPipeIn, csw, sizeof csw);
    std::uint32_t cswTag = 0;
    std::memcpy(&cswTag, csw + 4, 4);
    if (r.status != TransferStatus::kDone || r.bytes != 13 || std::memcmp(csw, "USBS", 4) != 0 || cswTag != tag ||
        csw[12] != 0)
        return {};
    return sector;
}

class SocketTransferTest : public test::LoggerTest {};

// How the transfer under test is made to end.
enum class Ending {
    kAnswered,       // the emulator answers
    kDeadline,       // held, until the deadline passes
    kCancelDuring,   // held, until another thread sets the cancel
    kCancelBefore,   // held, with the cancel set between submit and collect
    kKilled,         // held, then killed during the wait
};

struct Case {
    const char* name;
    Ending ending;
    TransferStatus expected;
};

// Each case: read sectors A and B as references, send the command wrapper
// of READ(B), then ask for its data phase and let that transfer end as the
// case says. Then (for an emulator that is still there) resume it and ask
// for the data phase again on the same handle: it gets B's sector whole.
// Had the emulator served the abandoned transfer after all, its command
// would be in its status stage and this read would get the status wrapper.
// The status and a READ(A) after it get their own answers too.
TEST_F(SocketTransferTest, EachTransferEndsByItsDeadlineItsCancelOrItsAnswer) {
    const Case cases[] = {
        {"done", Ending::kAnswered, TransferStatus::kDone},
        {"deadline while held", Ending::kDeadline, TransferStatus::kTimedOut},
        {"cancel from another thread while held", Ending::kCancelDuring, TransferStatus::kCancelled},
        {"cancel set before collect", Ending::kCancelBefore, TransferStatus::kCancelled},
        {"emulator killed during the wait", Ending::kKilled, TransferStatus::kDeviceGone},
    };
    constexpr std::uint32_t kA = 0, kB = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildEmulator emulator;
        ASSERT_TRUE(emulator.Start());
        const platform::DeviceHandle device = platform::OpenDevice("\\\\.\\Ezusb-0");
        ASSERT_NE(device, platform::kInvalidDevice);
        const std::vector<std::uint8_t> a = ReadSector(device, 1, kA), b = ReadSector(device, 2, kB);
        ASSERT_EQ(a.size(), kSector);
        ASSERT_EQ(b.size(), kSector);
        ASSERT_NE(a, b);

        auto cbw = test::Read10Wrapper(kB, 3);
        ASSERT_EQ(Bulk(device, kPipeOut, cbw.data(), cbw.size()).status, TransferStatus::kDone);
        const std::uint8_t record[4] = {kPipeIn, 0, 0, 0};
        std::vector<std::uint8_t> sector(kSector, 0xEE);
        TransferCancel cancel;
        std::thread helper;
        Steady::time_point setAt{};
        std::atomic<bool> setDone{false};
        Steady::time_point deadline = Steady::now() + std::chrono::seconds(60);
        constexpr auto kShortDeadline = std::chrono::milliseconds(500);
        if (c.ending != Ending::kAnswered) emulator.Hold();
        if (c.ending == Ending::kDeadline) deadline = Steady::now() + kShortDeadline;
        const Steady::time_point start = Steady::now();
        platform::PendingTransfer* pending = platform::SubmitTransfer(device, platform::kIoctlBulkTransfer, record,
                                                                      sizeof record, sector.data(), kSector);
        ASSERT_NE(pending, nullptr);
        if (c.ending == Ending::kCancelBefore) cancel.Set();
        if (c.ending == Ending::kCancelDuring)
            helper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                setAt = Steady::now();
                setDone.store(true);
                cancel.Set();
            });
        if (c.ending == Ending::kKilled)
            helper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                emulator.Kill();
            });
        const TransferResult result = platform::CollectTransfer(device, pending, deadline, &cancel);
        const Steady::time_point end = Steady::now();
        if (helper.joinable()) helper.join();
        EXPECT_EQ(result.status, c.expected) << test::TransferStatusName(result.status);
        const double took = std::chrono::duration<double>(end - start).count();
        std::printf("%s: %s after %.3f s%s\n", c.name, test::TransferStatusName(result.status), took,
                    setDone.load()
                        ? (", " + std::to_string(std::chrono::duration<double>(end - setAt).count()) + " s after Set")
                              .c_str()
                        : "");
        switch (c.ending) {
        case Ending::kAnswered:
            EXPECT_EQ(result.bytes, kSector);
            EXPECT_EQ(sector, b);
            break;
        case Ending::kDeadline:
            EXPECT_GE(end, deadline);
            EXPECT_LT(took, 0.5 + 5) << "the wait outlasted its deadline";
            EXPECT_EQ(result.bytes, 0u);
            break;
        case Ending::kCancelDuring:
            ASSERT_TRUE(setDone.load());
            EXPECT_LT(std::chrono::duration<double>(end - setAt).count(), 2.0) << "the cancel did not end the wait";
            EXPECT_EQ(result.bytes, 0u);
            break;
        case Ending::kCancelBefore:
            EXPECT_LT(took, 2.0);
            EXPECT_EQ(result.bytes, 0u);
            break;
        case Ending::kKilled:
            EXPECT_LT(took, 10.0);
            break;
        }
        if (c.ending != Ending::kAnswered && c.ending != Ending::kKilled) {
            EXPECT_EQ(sector, std::vector<std::uint8_t>(kSector, 0xEE)) << "an abandoned transfer wrote its buffer";
        }

        std::uint8_t csw[13] = {};
        if (c.ending == Ending::kKilled) {
            EXPECT_EQ(Bulk(device, kPipeIn, csw, sizeof csw).status, TransferStatus::kDeviceGone);
        } else {
            if (c.ending != Ending::kAnswered) {
                emulator.Resume();
                const TransferResult again = Bulk(device, kPipeIn, sector.data(), kSector);
                EXPECT_EQ(again.status, TransferStatus::kDone) << test::TransferStatusName(again.status);
                EXPECT_EQ(again.bytes, kSector) << "the abandoned transfer was served after all";
                EXPECT_EQ(sector, b);
            }
            const TransferResult status = Bulk(device, kPipeIn, csw, sizeof csw);
            EXPECT_EQ(status.status, TransferStatus::kDone);
            EXPECT_EQ(status.bytes, 13u);
            EXPECT_EQ(std::memcmp(csw, "USBS", 4), 0);
            EXPECT_EQ(csw[4], 3);
            EXPECT_EQ(csw[12], 0);
            EXPECT_EQ(ReadSector(device, 4, kA), a) << "the next command on the handle did not get its own answer";
        }
        platform::CloseDevice(device);
    }
}

// A cancel set before the transfer sends nothing to the device.
TEST_F(SocketTransferTest, ACancelSetAlreadySendsNothing) {
    test::SimLogger& logger = Plug(0);
    const platform::DeviceHandle device = platform::OpenDevice("\\\\.\\Ezusb-0");
    ASSERT_NE(device, platform::kInvalidDevice);
    logger.device().ClearTrace();
    TransferCancel cancel;
    cancel.Set();
    auto cbw = test::Read10Wrapper(0, 1);
    const TransferResult result = Bulk(device, kPipeOut, cbw.data(), cbw.size(), platform::kNoDeadline, &cancel);
    EXPECT_EQ(result.status, TransferStatus::kCancelled) << test::TransferStatusName(result.status);
    EXPECT_TRUE(logger.device().Trace().empty());
    cancel.Reset();
    EXPECT_EQ(ReadSector(device, 2, 0).size(), kSector);
    platform::CloseDevice(device);
}

// The device is inside a call (its command hook holds it) when the host gives
// up on it. The device carries that call out later; the host's next call
// waits for that, and gets its own answer.
TEST_F(SocketTransferTest, ACallAbandonedInsideTheDeviceDelaysTheNextOneUntilItIsDone) {
    test::SimLogger& logger = Plug(0, std::make_shared<test::PatternVolume>(4096));
    const platform::DeviceHandle device = platform::OpenDevice("\\\\.\\Ezusb-0");
    ASSERT_NE(device, platform::kInvalidDevice);
    const std::vector<std::uint8_t> a = ReadSector(device, 1, 0), b = ReadSector(device, 2, 1);
    ASSERT_EQ(a.size(), kSector);
    ASSERT_NE(a, b);

    std::mutex lock;
    std::condition_variable changed;
    bool held = false, released = false;
    logger.device().SetCommandHook([&](const std::uint8_t*) {
        std::unique_lock<std::mutex> guard(lock);
        held = true;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
    });
    auto cbw = test::Read10Wrapper(1, 3);
    const Steady::time_point start = Steady::now();
    TransferResult r = Bulk(device, kPipeOut, cbw.data(), cbw.size(), start + std::chrono::milliseconds(300));
    EXPECT_EQ(r.status, TransferStatus::kTimedOut) << test::TransferStatusName(r.status);
    EXPECT_LT(SecondsSince(start), 5.3);
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(held);
    }
    // The data phase of B's command, submitted while the device is still
    // inside the abandoned wrapper's call: it waits for that call to end
    // (bounded by its own deadline meanwhile), then gets B's sector.
    std::vector<std::uint8_t> sector(kSector, 0xEE);
    r = Bulk(device, kPipeIn, sector.data(), kSector, Steady::now() + std::chrono::milliseconds(200));
    EXPECT_EQ(r.status, TransferStatus::kTimedOut) << test::TransferStatusName(r.status);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    });
    r = Bulk(device, kPipeIn, sector.data(), kSector, Steady::now() + std::chrono::seconds(60));
    releaser.join();
    logger.device().SetCommandHook(nullptr);
    EXPECT_EQ(r.status, TransferStatus::kDone) << test::TransferStatusName(r.status);
    EXPECT_EQ(sector, b);
    std::uint8_t csw[13] = {};
    r = Bulk(device, kPipeIn, csw, sizeof csw);
    EXPECT_EQ(r.status, TransferStatus::kDone);
    EXPECT_EQ(csw[12], 0);
    EXPECT_EQ(ReadSector(device, 4, 0), a);
    platform::CloseDevice(device);
}

// A logger that hangs until it is reset: the host gives up on the data phase
// at its deadline, the emulator acknowledges the abandoned call without an
// answer, and the pipe resets that follow reach it, end the hang and leave
// the next command served whole.
TEST_F(SocketTransferTest, AHangThatOnlyAResetEndsEndsWithTheResetAfterTheHostGaveUp) {
    test::SimLogger& logger = Plug(0, std::make_shared<test::PatternVolume>(4096));
    const platform::DeviceHandle device = platform::OpenDevice("\\\\.\\Ezusb-0");
    ASSERT_NE(device, platform::kInvalidDevice);
    const std::vector<std::uint8_t> a = ReadSector(device, 1, 0);
    ASSERT_EQ(a.size(), kSector);
    ASSERT_TRUE(logger.device().Faults().HangAtTransfer(1, sim::TransferKind::Data, std::nullopt));
    auto cbw = test::Read10Wrapper(1, 2);
    ASSERT_EQ(Bulk(device, kPipeOut, cbw.data(), cbw.size()).status, TransferStatus::kDone);
    std::vector<std::uint8_t> sector(kSector, 0xEE);
    const Steady::time_point start = Steady::now();
    TransferResult r = Bulk(device, kPipeIn, sector.data(), kSector, start + std::chrono::milliseconds(300));
    EXPECT_EQ(r.status, TransferStatus::kTimedOut) << test::TransferStatusName(r.status);
    EXPECT_LT(SecondsSince(start), 5.3);
    // The pipe resets, each with a limit: they must get through to the
    // emulator, which the abandoned call would otherwise keep waiting.
    for (const std::uint32_t pipe : {kPipeIn, kPipeOut}) {
        const std::uint8_t record[4] = {static_cast<std::uint8_t>(pipe), 0, 0, 0};
        r = platform::DeviceTransfer(device, platform::kIoctlResetPipe, record, sizeof record, nullptr, 0,
                                     Steady::now() + std::chrono::seconds(30), nullptr);
        EXPECT_EQ(r.status, TransferStatus::kDone)
            << "reset of pipe " << pipe << ": " << test::TransferStatusName(r.status);
    }
    EXPECT_EQ(ReadSector(device, 3, 0), a);
    platform::CloseDevice(device);
}

// Only one transfer is on the link at a time; DeviceControl waits for its turn.
TEST_F(SocketTransferTest, ASecondSubmitWhileOneIsPendingFailsAndControlWaitsItsTurn) {
    test::SimLogger& logger = Plug(0);
    (void)logger;
    const platform::DeviceHandle device = platform::OpenDevice("\\\\.\\Ezusb-0");
    ASSERT_NE(device, platform::kInvalidDevice);
    auto cbw = test::Read10Wrapper(0, 1);
    const std::uint8_t out[4] = {kPipeOut, 0, 0, 0}, in[4] = {kPipeIn, 0, 0, 0};
    platform::PendingTransfer* first =
        platform::SubmitTransfer(device, platform::kIoctlBulkTransfer, out, 4, cbw.data(), 31);
    ASSERT_NE(first, nullptr);
    std::vector<std::uint8_t> sector(kSector);
    TransferResult why;
    EXPECT_EQ(platform::SubmitTransfer(device, platform::kIoctlBulkTransfer, in, 4, sector.data(), kSector, &why),
              nullptr);
    EXPECT_EQ(why.status, TransferStatus::kFailed);
    std::uint32_t returned = 0;
    std::thread control([&] {
        EXPECT_EQ(platform::DeviceControl(device, platform::kIoctlBulkTransfer, in, 4, sector.data(), kSector,
                                          &returned),
                  platform::ControlResult::kOk);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const TransferResult r = platform::CollectTransfer(device, first, platform::kNoDeadline, nullptr);
    control.join();
    EXPECT_EQ(r.status, TransferStatus::kDone);
    EXPECT_EQ(returned, kSector);
    std::uint8_t csw[13];
    EXPECT_EQ(Bulk(device, kPipeIn, csw, sizeof csw).status, TransferStatus::kDone);
    platform::CloseDevice(device);
}

}  // namespace

namespace {

// Deadlines and cancels that race the device's answers: whichever wins, the
// link stays in step (no transfer ends as kDeviceGone) and a command after
// them gets its own answer.
TEST_F(SocketTransferTest, DeadlinesAndCancelsThatRaceTheAnswersLeaveTheLinkInStep) {
    test::SimLogger& logger = Plug(0, std::make_shared<test::PatternVolume>(4096));
    // Each answer takes about as long as the deadlines and cancels below.
    logger.device().SetLink(sim::LinkModel{40e6, 100});
    const platform::DeviceHandle device = platform::OpenDevice("\\\\.\\Ezusb-0");
    ASSERT_NE(device, platform::kInvalidDevice);
    const std::vector<std::uint8_t> a = ReadSector(device, 1, 7);
    ASSERT_EQ(a.size(), kSector);
    const std::uint8_t record[4] = {kPipeIn, 0, 0, 0};
    int ended[6] = {};
    for (int i = 0; i < 300; ++i) {
        TransferCancel cancel;
        const auto delay = std::chrono::microseconds(i % 50 * 4);
        std::thread canceller;
        Steady::time_point deadline = platform::kNoDeadline;
        if (i % 2 == 0) {
            deadline = Steady::now() + delay;
        } else {
            canceller = std::thread([&cancel, delay] {
                std::this_thread::sleep_for(delay);
                cancel.Set();
            });
        }
        const TransferResult r = platform::DeviceTransfer(device, platform::kIoctlResetPipe, record, sizeof record,
                                                          nullptr, 0, deadline, &cancel);
        if (canceller.joinable()) canceller.join();
        ++ended[static_cast<int>(r.status)];
        ASSERT_NE(r.status, TransferStatus::kDeviceGone) << "at round " << i;
        // Resetting the in pipe leaves no command open, whether the device
        // carried the abandoned reset out or not.
        if (i % 10 == 9) {
            ASSERT_EQ(ReadSector(device, 100 + i, 7), a) << "at round " << i;
        }
    }
    std::printf("done %d, timed out %d, cancelled %d, failed %d\n", ended[0], ended[4], ended[5], ended[1]);
    EXPECT_EQ(ReadSector(device, 2, 7), a);
    EXPECT_EQ(ReadSector(device, 3, 8).size(), kSector);
    platform::CloseDevice(device);
}

}  // namespace
