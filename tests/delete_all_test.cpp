// Erasing all recordings: the erase-all frame, the format thread's polls and
// the flag that follows them, against the emulated logger on the manual
// clock (minutes of polling run in milliseconds).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VKT_API.h"
#include "chunk_watch.h"
#include "volumes/fat32_volume.h"
#include "manual_clock.h"
#include "platform/platform.h"
#include "recording_file.h"
#include "sim_logger.h"

namespace {

using vkt::sim::Fat32Options;
using vkt::sim::Fat32Volume;
using vkt::sim::RecordingPlan;
using vkt::sim::TraceEntry;
using vkt::test::LoggerTest;
using vkt::test::ManualClock;
using vkt::test::SimLogger;
using Bytes = std::vector<std::uint8_t>;

// 80 FF 07 A3 00, body byte 0x01, checksum (sum of the six bytes minus 1).
const Bytes kEraseFrame = {0x80, 0xFF, 0x07, 0xA3, 0x00, 0x01, 0x29};
constexpr char kNotConnected[] = "\tStatus VKT_DeleteAllFiles: not connected\tto USB.\n";
constexpr std::uint64_t kForever = 3'600'000;  // an erasure longer than all polls together (ms)

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One word per driver call: "reset P", "cbw XX" (operation code), "out N" and
// "in N" (data bytes moved), "csw" (status 0) or "csw N"; " failed" is
// appended where the call failed.
std::vector<std::string> Calls(const std::vector<TraceEntry>& trace) {
    std::vector<std::string> calls;
    for (const auto& e : trace) {
        char word[32];
        if (e.code == vkt::sim::kIoctlResetPipe) {
            std::snprintf(word, sizeof word, "reset %u", e.pipe);
        } else if (e.pipe == 0 && e.data.size() == 31 && std::memcmp(e.data.data(), "USBC", 4) == 0) {
            std::snprintf(word, sizeof word, "cbw %02X", e.data[15]);
        } else if (e.pipe == 1 && e.transferred == 13 && std::memcmp(e.data.data(), "USBS", 4) == 0) {
            std::snprintf(word, sizeof word, e.data[12] == 0 ? "csw" : "csw %u", e.data[12]);
        } else {
            std::snprintf(word, sizeof word, "%s %u", e.pipe == 0 ? "out" : "in", e.transferred);
        }
        calls.push_back(std::string(word) + (e.ok ? "" : " failed"));
    }
    return calls;
}

// Every command went through whole: wrapper, data and passed status, one
// after the other and over one connection; pipe resets only between commands.
testing::AssertionResult CommandsWhole(const std::vector<TraceEntry>& trace) {
    const auto calls = Calls(trace);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] == "reset 1" || calls[i] == "reset 2") continue;
        bool whole = i + 2 < calls.size() && calls[i].starts_with("cbw ") && calls[i].size() == 6 &&
                     (calls[i + 1].starts_with("in ") || calls[i + 1].starts_with("out ")) &&
                     calls[i + 1].find("failed") == std::string::npos && calls[i + 2] == "csw" &&
                     trace[i + 1].connection == trace[i].connection &&
                     trace[i + 2].connection == trace[i].connection;
        if (!whole) {
            testing::AssertionResult failure = testing::AssertionFailure();
            failure << "call " << i << " of " << calls.size() << ":";
            for (std::size_t k = i; k < calls.size() && k < i + 3; ++k)
                failure << " [" << calls[k] << " on connection " << trace[k].connection << "]";
            return failure;
        }
        i += 2;
    }
    return testing::AssertionSuccess();
}

class DeleteAllTest : public vkt::test::ClockedLoggerTest {
protected:
    SimLogger& PlugErasing(std::uint64_t eraseMilliseconds, std::shared_ptr<vkt::sim::Volume> volume = nullptr) {
        logger_ = &Plug(0, std::move(volume));
        logger_->controller().SetEraseDuration(eraseMilliseconds);
        return *logger_;
    }
    // The format thread's polls so far: vendor reads 0xD3 of 255 bytes from unit 0.
    int Polls() {
        int n = 0;
        for (const auto& cbw : vkt::test::CommandWrappers(logger_->device().Trace()))
            n += cbw[15] == 0xD3 && Le32(&cbw[8]) == 255 && cbw[12] == 0x80 && cbw[13] == 0;
        return n;
    }
    // Waits (in real time) until the emulator has seen all but `open` of the
    // library's connections closed.
    int SettledConnections(int open) {
        int n = logger_->server().ConnectionCount();
        for (int i = 0; i < 500 && n > open; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            n = logger_->server().ConnectionCount();
        }
        return n;
    }
    bool LogHasErrors() { return ReadLog().find("Error  ") != std::string::npos; }

    SimLogger* logger_ = nullptr;
};

TEST_F(DeleteAllTest, TheFrameGoesOutAndTheFlagFollowsThePollsUntilTheVolumeIsEmpty) {
    auto volume = std::make_shared<Fat32Volume>(Fat32Options{},
                                                std::vector<RecordingPlan>{RecordingPlan::Single(3000),
                                                                           RecordingPlan::Single(70000)});
    PlugErasing(2500, volume);  // busy at the poll 2 s after the call, done at the one after
    int count = -1;
    ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
    ASSERT_EQ(count, 2);
    logger_->device().ClearTrace();

    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 0);
    ASSERT_EQ(VKT_DeleteAllFiles(), 0);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);  // before any poll

    // The channel is opened (pipes 1 and 2 reset), then the frame goes out
    // with vendor command 0xD2: 7 bytes, host to device, unit 0.
    const auto trace = logger_->device().Trace();
    EXPECT_EQ(Calls(trace), (std::vector<std::string>{"reset 1", "reset 2", "cbw D2", "out 7", "csw"}));
    ASSERT_EQ(trace.size(), 5u);
    EXPECT_EQ(Le32(&trace[2].data[8]), 7u);  // dCBWDataTransferLength
    EXPECT_EQ(trace[2].data[12], 0x00);      // host to device
    EXPECT_EQ(trace[2].data[13], 0);         // unit 0
    EXPECT_EQ(trace[3].data, kEraseFrame);
    EXPECT_EQ(logger_->controller().Frames(), std::vector<Bytes>{kEraseFrame});
    EXPECT_EQ(logger_->controller().IgnoredFrames(), 0);

    struct Step {
        std::uint64_t at;  // ms after the call
        int flag;
        int polls;
    };
    const Step steps[] = {{1999, 1, 0}, {2001, 1, 1}, {2999, 1, 1}, {3001, 0, 2}, {60000, 0, 2}};
    for (const auto& step : steps) {
        RunUntil(step.at);
        EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), step.flag) << "at " << step.at << " ms";
        EXPECT_EQ(Polls(), step.polls) << "at " << step.at << " ms";
    }
    EXPECT_EQ(clock_->RunningThreads(), 0);
    EXPECT_TRUE(CommandsWhole(logger_->device().Trace()));

    ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(volume->Recordings().empty());
    EXPECT_FALSE(LogHasErrors()) << ReadLog();
}

TEST_F(DeleteAllTest, OnlyTheFirstTwoBytesOfAPollCount) {
    struct Case {
        Bytes first;       // the first 255-byte answer starts with these
        std::uint8_t fill;  // and goes on with this byte
        std::uint64_t erase;
        int flagAfterFirst, flagAfterSecond, polls;
    };
    const Case cases[] = {
        {{0x00, 0x00}, 0xFF, kForever, 0, 0, 1},  // done, whatever follows
        {{0x00, 0x01}, 0x00, 0, 1, 0, 2},         // busy; the next poll finds the logger done
        {{0x01, 0x00}, 0x00, 0, 1, 0, 2},
        {{0x80, 0x00}, 0x00, 0, 1, 0, 2},
    };
    PlugErasing(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "first bytes " << int(c.first[0]) << " " << int(c.first[1]));
        Bytes answer(255, c.fill);
        std::copy(c.first.begin(), c.first.end(), answer.begin());
        logger_->controller().SetEraseDuration(c.erase);
        logger_->controller().SetNextReplyBlock(answer);
        logger_->device().ClearTrace();
        const std::uint64_t t = Now();
        ASSERT_EQ(VKT_DeleteAllFiles(), 0);
        EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);
        RunUntil(t + 1999);
        EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);
        RunUntil(t + 2001);
        EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), c.flagAfterFirst);
        RunUntil(t + 3001);
        EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), c.flagAfterSecond);
        RunUntil(t + 10000);
        EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), c.flagAfterSecond);
        EXPECT_EQ(Polls(), c.polls);
        EXPECT_EQ(clock_->RunningThreads(), 0);
    }
}

TEST_F(DeleteAllTest, ALoggerBusyForEverIsPolled181TimesAndTheFlagStaysOne) {
    PlugErasing(kForever);
    ASSERT_EQ(VKT_DeleteAllFiles(), 0);
    // Poll k falls k + 1 seconds after the call.
    struct Step {
        std::uint64_t at;
        int polls;
    };
    const Step steps[] = {{1999, 0}, {2001, 1}, {2999, 1}, {3001, 2},
                          {181'999, 180}, {182'001, 181}, {400'000, 181}};
    for (const auto& step : steps) {
        RunUntil(step.at);
        EXPECT_EQ(Polls(), step.polls) << "at " << step.at << " ms";
        EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1) << "at " << step.at << " ms";
    }
    EXPECT_EQ(clock_->RunningThreads(), 0);  // the format thread has ended
    EXPECT_TRUE(logger_->controller().Erasing());
    const auto trace = logger_->device().Trace();
    EXPECT_TRUE(CommandsWhole(trace));
    const auto calls = Calls(trace);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cbw D3"), 181);
    EXPECT_EQ(ReadLog(), "");  // a successful call and the polls log nothing
}

// A poll whose read fails tells nothing about the logger: the flag stays 1
// and the next poll follows. A logger gone while it erases is never reported
// as done; one whose polls fail for a while is reported done by the first
// poll that reads 0.
TEST_F(DeleteAllTest, AFailedPollKeepsTheFlagAtOne) {
    PlugErasing(1500);
    ASSERT_EQ(VKT_DeleteAllFiles(), 0);
    logger_->device().Faults().FailCommand(0xD3, 3);  // polls 1 to 3 end with status 1
    RunUntil(2001);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);
    RunUntil(4001);
    EXPECT_EQ(Polls(), 3);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);
    RunUntil(5001);
    EXPECT_EQ(Polls(), 4);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 0);
    EXPECT_EQ(clock_->RunningThreads(), 0);

    loggers_.clear();
    PlugErasing(kForever);
    ASSERT_EQ(VKT_DeleteAllFiles(), 0);
    logger_->Unplug();
    RunUntil(Now() + 400'000);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);
    EXPECT_EQ(clock_->RunningThreads(), 0);  // 181 polls, then the thread ends
}

TEST_F(DeleteAllTest, WithoutALoggerTheCallFailsAndTheFlagKeepsItsValue) {
    EXPECT_EQ(VKT_DeleteAllFiles(), 1);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 0);
    std::string log = ReadLog();
    ASSERT_GT(log.size(), sizeof kNotConnected - 1);
    EXPECT_EQ(log.substr(log.size() - (sizeof kNotConnected - 1)), kNotConnected);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

    // A logger that stays busy raises the flag; a call that then finds no
    // logger sends nothing and leaves the flag at 1.
    PlugErasing(kForever);
    ASSERT_EQ(VKT_DeleteAllFiles(), 0);
    ASSERT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);
    std::filesystem::remove(logger_->socketPath());
    EXPECT_EQ(VKT_DeleteAllFiles(), 1);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);
    EXPECT_EQ(logger_->controller().Frames(), std::vector<Bytes>{kEraseFrame});
    log = ReadLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    EXPECT_NE(log.find(kNotConnected), log.rfind(kNotConnected));
}

TEST_F(DeleteAllTest, TwoCallersAtOnceShareOneChannel) {
    PlugErasing(2500);
    std::atomic<bool> go{false};
    std::atomic<int> results[2] = {-1, -1};
    std::vector<std::thread> callers;
    for (int k = 0; k < 2; ++k)
        callers.emplace_back([&, k] {
            while (!go.load()) std::this_thread::yield();
            results[k].store(VKT_DeleteAllFiles());
        });
    go.store(true);
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(results[0].load(), 0);
    EXPECT_EQ(results[1].load(), 0);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);
    EXPECT_EQ(logger_->controller().Frames(), (std::vector<Bytes>{kEraseFrame, kEraseFrame}));
    EXPECT_EQ(logger_->controller().IgnoredFrames(), 0);
    // One kept channel: the second open replaced the first one's handle.
    EXPECT_EQ(SettledConnections(1), 1);

    RunUntil(10000);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 0);
    EXPECT_EQ(clock_->RunningThreads(), 0);
    EXPECT_EQ(Polls(), 4);  // both threads: busy at 2 s, done at 3 s
    EXPECT_TRUE(CommandsWhole(logger_->device().Trace()));
    EXPECT_FALSE(LogHasErrors()) << ReadLog();
}

TEST_F(DeleteAllTest, ASecondCallWaitsForThePollInProgress) {
    auto& logger = PlugErasing(5000);
    ASSERT_EQ(VKT_DeleteAllFiles(), 0);
    logger.device().ClearTrace();

    // While the first poll's read is open on the device, a second call
    // starts; the poll is held until that call has made its new connection
    // and had time to reach the channel.
    std::thread second;
    std::atomic<int> secondResult{-1};
    std::atomic<bool> armed{true}, started{false};
    logger.controller().SetBeforeReplyBlock([&] {
        if (!armed.exchange(false)) return;
        const int before = logger.server().ConnectionCount();
        second = std::thread([&] { secondResult.store(VKT_DeleteAllFiles()); });
        started.store(true);
        for (int i = 0; i < 500 && logger.server().ConnectionCount() <= before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    RunUntil(2000);
    // Virtual time stands still while this thread waits for the second call.
    for (int i = 0; i < 1000 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    logger.controller().SetBeforeReplyBlock(nullptr);
    ASSERT_TRUE(started.load()) << "the first poll did not come";
    second.join();
    EXPECT_EQ(secondResult.load(), 0);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);

    // The poll went through whole; only then was the channel opened again
    // and the second frame sent.
    const auto trace = logger.device().Trace();
    const auto calls = Calls(trace);
    ASSERT_GE(calls.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 8),
              (std::vector<std::string>{"cbw D3", "in 255", "csw", "reset 1", "reset 2", "cbw D2", "out 7", "csw"}));
    EXPECT_TRUE(CommandsWhole(trace));
    EXPECT_NE(trace[3].connection, trace[0].connection);  // the new handle
    EXPECT_EQ(SettledConnections(1), 1);

    // The second frame restarted the erasure (done at 7 s): the first thread
    // polls at 2..7 s, the second at 4..7 s.
    RunUntil(6999);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);
    RunUntil(7001);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 0);
    RunUntil(20000);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 0);
    EXPECT_EQ(clock_->RunningThreads(), 0);
    EXPECT_EQ(Polls(), 10);
    EXPECT_TRUE(CommandsWhole(logger.device().Trace()));
    EXPECT_EQ(logger.controller().Frames(), (std::vector<Bytes>{kEraseFrame, kEraseFrame}));
    EXPECT_FALSE(LogHasErrors()) << ReadLog();
}

// A logger unplugged while it erases and plugged in again (in the same or
// another slot) is asked again: the first poll that reaches it and reads 0
// ends the watch, as any poll does.
TEST_F(DeleteAllTest, ALoggerPluggedInAgainEndsTheWatch) {
    for (int slot : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "plugged in again as Ezusb-" << slot);
        loggers_.clear();
        PlugErasing(kForever);
        const std::uint64_t t = Now();
        ASSERT_EQ(VKT_DeleteAllFiles(), 0);
        RunUntil(t + 2001);  // poll 1: busy
        EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);
        logger_->Unplug();
        RunUntil(t + 5001);  // polls 2 to 4 find no logger
        EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 1);
        EXPECT_EQ(clock_->RunningThreads(), 1);

        loggers_.clear();
        logger_ = &Plug(slot);  // done erasing: its polls read 0
        RunUntil(t + 6001);
        EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 0);
        EXPECT_EQ(Polls(), 1);
        EXPECT_EQ(clock_->RunningThreads(), 0);
        EXPECT_TRUE(CommandsWhole(logger_->device().Trace()));
    }
}

// An erase while this process downloads is refused: the download's file
// would get bytes that are not the recording's and still end as complete.
// The download goes on whole; once it has ended, an erase goes out.
TEST_F(DeleteAllTest, AnEraseWhileThisProcessDownloadsIsRefused) {
    constexpr std::uint64_t kSize = 300000;
    auto volume = std::make_shared<Fat32Volume>(Fat32Options{}, std::vector<RecordingPlan>{RecordingPlan::Single(kSize)});
    auto& logger = PlugErasing(1000, volume);
    vkt::test::ChunkWatch watch(logger.device(), volume->Recordings().at(0).firstSector);
    watch.HoldAt(2);
    const std::filesystem::path target = work() / "download.bin";
    ASSERT_EQ(VKT_DownloadStart(1, target.c_str()), 0);
    ASSERT_TRUE(watch.WaitUntilHeld());
    EXPECT_EQ(VKT_DeleteAllFiles(), 1);
    EXPECT_EQ(VKT_DeleteAllFiles_IsWorking(), 0);
    EXPECT_NE(ReadLog().find("\tError  VKT_DeleteAllFiles: a download is running.\n"), std::string::npos) << ReadLog();
    watch.Release();
    for (int i = 0; i < 600 && clock_->RunningThreads() > 0; ++i) vkt::platform::SleepMilliseconds(100);
    ASSERT_EQ(clock_->RunningThreads(), 0) << "the download did not end";
    EXPECT_TRUE(logger.controller().Frames().empty());
    EXPECT_TRUE(vkt::test::HoldsRecording(target, 1, kSize));
    EXPECT_EQ(VKT_DeleteAllFiles(), 0);
    EXPECT_EQ(logger.controller().Frames(), std::vector<Bytes>{kEraseFrame});
}

}  // namespace
